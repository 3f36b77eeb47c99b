// Join links: "drovelin://join/<host>:<port>" opened from a web page or a chat message.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "launcher/join.h"

namespace drovelin {

inline constexpr std::string_view kLinkScheme = "drovelin";
inline constexpr size_t kMaxLinkLength = 300;

// Whether the trimmed text begins with "drovelin:" (any letter case).
bool IsLink(std::string_view text);
// The join target of a link: the address "host:port" (default port 30814), no server id, no
// developer key. Hosts are plain names or IPv4 addresses: letters, digits, "." and "-".
Result<JoinTarget> ParseLink(std::string_view text);

}  // namespace drovelin
