#pragma once

// The proxies the user's desktop is set to, looked up per address through libproxy: GNOME's and KDE's
// settings, PAC files (WPAD included) and the http_proxy, https_proxy and no_proxy variables, whichever
// the session uses. Every process asks here for every request, so the window, halvexctl and the agent
// follow one rule. Any thread; a PAC file may make the first call of a process wait for its download.

#include <string>
#include <vector>

namespace halvex::platform {

// The proxies to try for `url`, in order, as libproxy names them: "direct://" for a direct connection,
// else "http://host:port", "socks5://host:port" and the like. An entry may carry the proxy's credentials
// ("http://user:secret@host:port"): never log or show one as it is. Never empty: without any setting, or
// when the lookup fails, the answer is a direct connection.
std::vector<std::string> systemProxiesFor(const std::string& url);

}  // namespace halvex::platform
