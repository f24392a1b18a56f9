#pragma once
// The texts and names that differ by platform, kept in one table so that
// the rest of the code never spells a platform's program or path itself.
#include <string_view>

namespace bc::platform::texts {

// `SystemInfo.platform`.
inline constexpr std::string_view kPlatformName = "linux";

// The hosts file when nothing else is configured.
inline constexpr std::string_view kDefaultHostsPath = "/etc/hosts";

// The program that runs the hosts copy with the administrator's consent,
// run from its absolute path (never one that PATH would put in its
// place), and the cause reported when there is no such program.
inline constexpr std::string_view kElevationProgram = "/usr/bin/pkexec";
inline constexpr std::string_view kElevationNotFound = "pkexec not found";

// What the elevated side runs: our own program that brings the system's
// hosts file in step with the names on its standard input as the sync
// itself would (hosts_copy_program() says where it is).
inline constexpr std::string_view kHostsCopyProgram = "bramblecot-hosts-copy";

// The port status: how the standard ports 80 and 443 become available, the
// one sentence shown to the user, and the answer of "enable ports".
inline constexpr std::string_view kPortsMethod = "native";
inline constexpr std::string_view kPortsHint =
    "Linux lets root, or a program with CAP_NET_BIND_SERVICE, bind 80 and 443 unless another program holds them";
inline constexpr std::string_view kNothingToEnable =
    "nothing to enable on Linux; free ports 80 and 443 from other programs if needed";

// The tunnel client's file name, and the two ways of installing it that its
// not-found message offers.
inline constexpr std::string_view kCloudflaredProgram = "cloudflared";
inline constexpr std::string_view kCloudflaredInstall = "sudo apt install cloudflared / brew install cloudflared";

}  // namespace bc::platform::texts
