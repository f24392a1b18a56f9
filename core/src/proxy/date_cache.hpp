#pragma once
// The `date` of the proxy's answers.
#include <string_view>

namespace bc::proxy::detail {

// The date of this second in HTTP's form, valid until the calling thread
// asks again.
std::string_view http_date();

}  // namespace bc::proxy::detail
