#pragma once
// Messages quote a value from outside (a typed name, a line of a file, a
// path) in backticks, and the page shows each quoted value as code. A value
// may itself hold backticks, so it is written the way a Markdown code span
// is (a fence of more backticks than any run inside it), which the page
// reads back whole (core_text_parts in ui/src/lib/core_text.ts).
#include <string>
#include <string_view>

namespace bc {

// The value between two fences of backticks, one longer than its longest
// run of backticks. A value that begins or ends with a backtick, or begins
// and ends with a space without being all spaces, is padded with a space on
// each side, which the reader strips. A value without a backtick and
// without such spaces comes back in single backticks ("`shop.local`").
// An empty value gives two backticks, each behind a backslash (\`\`): no
// code span holds nothing, and a bare "``" would pair with the next run of
// two, taking the text in between for a value. A Markdown reader shows the
// escaped pair as two backticks that open nothing; the page reads exactly
// this pair as an empty value.
std::string code_span(std::string_view value);

}  // namespace bc
