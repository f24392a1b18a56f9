#pragma once
// The page the window shows, carried inside the program: a read-only table
// of the built page's files keyed by their path with a leading "/"
// ("/index.html", "/assets/index-1a2b.js"), each stored as one brotli
// stream. Built from ui/dist at build time (a small placeholder page when
// the page has not been built). Both the window's scheme handler and the
// test bridge serve it through these functions, with the same headers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::desktop {

// Sent with every page file. Scripts, styles, fonts and pictures come only
// from the page's own origin (pictures of captured bodies as data: URLs),
// the page talks only to its own origin, and nothing may frame it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
    "object-src 'none'";

// The stored (brotli) bytes of the file at `path`, or none.
std::optional<std::string_view> page_file_compressed(std::string_view path);
// The file's bytes, decompressed afresh on every call, or none.
std::optional<std::string> page_file(std::string_view path);
// Every key of the table, sorted.
std::vector<std::string> page_file_paths();
// The content type a file is served with, by its extension.
std::string_view page_content_type(std::string_view path);

}  // namespace bc::desktop
