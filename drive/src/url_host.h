#pragma once
// The host of an absolute http or https address, read the same way on every
// system, for deciding where an address leads.
#include <optional>
#include <string>
#include <string_view>

namespace skarvel::drive {

// The host part (an IPv6 literal keeps its brackets) of an "http://" or
// "https://" address. Absent when the address is not one, names no host,
// carries user information or holds a character that an address may not
// hold before its path: such an address might be read differently by
// another parser, so it leads nowhere we trust.
std::optional<std::string> http_url_host(std::string_view url);

}  // namespace skarvel::drive
