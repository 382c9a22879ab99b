// The proxies macOS names for a URL: the system's own resolver (CFNetwork) over what System
// Settings hold, which applies the bypass list and "exclude simple host names" itself. A proxy
// auto-configuration script, at a URL or found by discovery, is run for the URL on this
// thread's run loop, kProxyScriptWait at most; one that cannot be fetched or run by then leaves
// the way straight, and the log says so. A program started from Finder has no *_proxy
// variables: these settings are the proxies a Mac's player has.
#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "log.h"
#include "update/proxy.h"
#include "update/timing.h"

namespace update {

namespace {

struct Release {
  void operator()(CFTypeRef object) const { CFRelease(object); }
};
// A Core Foundation object this code made or copied, released with it.
template <class Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, Release>;

std::string text_of(const void* value) {
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return {};
  auto string = static_cast<CFStringRef>(value);
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(string, out.data(), size, kCFStringEncodingUTF8)) return {};
  out.resize(out.find('\0'));
  return out;
}

int number_of(const void* value) {
  int number = 0;
  if (value && CFGetTypeID(value) == CFNumberGetTypeID())
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &number);
  return number;
}

// What a script's run handed back.
struct ScriptRun {
  bool done = false;
  Owned<CFArrayRef> proxies{};
  CFIndex error = 0;  // the CFError's code, when it failed
};

void on_script(void* client, CFArrayRef proxies, CFErrorRef error) {
  auto* run = static_cast<ScriptRun*>(client);
  run->done = true;
  if (proxies) run->proxies.reset(static_cast<CFArrayRef>(CFRetain(proxies)));
  if (error) run->error = CFErrorGetCode(error);
  CFRunLoopStop(CFRunLoopGetCurrent());
}

// The proxies the script of `entry` (its URL or its text) names for `target`; none when it could
// not be fetched or run in time.
Owned<CFArrayRef> run_script(CFDictionaryRef entry, bool at_url, CFURLRef target) {
  ScriptRun run;
  CFStreamClientContext context{0, &run, nullptr, nullptr, nullptr};
  Owned<CFRunLoopSourceRef> source;
  if (at_url) {
    const void* url = CFDictionaryGetValue(entry, kCFProxyAutoConfigurationURLKey);
    if (url && CFGetTypeID(url) == CFURLGetTypeID())
      source.reset(
          CFNetworkExecuteProxyAutoConfigurationURL(static_cast<CFURLRef>(url), target, on_script, &context));
  } else {
    const void* script = CFDictionaryGetValue(entry, kCFProxyAutoConfigurationJavaScriptKey);
    if (script && CFGetTypeID(script) == CFStringGetTypeID())
      source.reset(CFNetworkExecuteProxyAutoConfigurationScript(static_cast<CFStringRef>(script), target,
                                                                on_script, &context));
  }
  if (!source) {
    log_line("proxy: the proxy auto-configuration could not be started; going direct");
    return nullptr;
  }
  // A mode of its own: nothing else scheduled on this thread's run loop runs meanwhile.
  CFStringRef mode = CFSTR("VelmorDrovaskProxyScript");
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, source.get(), mode);
  auto deadline = std::chrono::steady_clock::now() + kProxyScriptWait;
  while (!run.done) {
    std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) break;
    if (CFRunLoopRunInMode(mode, left.count(), false) == kCFRunLoopRunFinished) break;
  }
  // Invalidated, the source never calls back into `run` once this returns.
  CFRunLoopRemoveSource(loop, source.get(), mode);
  CFRunLoopSourceInvalidate(source.get());
  if (!run.done) {
    log_line("proxy: the proxy auto-configuration gave no answer within " +
             std::to_string(kProxyScriptWait.count()) + " s; going direct");
  } else if (!run.proxies) {
    log_line("proxy: the proxy auto-configuration failed (error " + std::to_string(run.error) +
             "); going direct");
  }
  return std::move(run.proxies);
}

// Appends the ways of the system's list `proxies` for `target`; the entries that are scripts
// are run, once (a script's own answer names no script).
void add_ways(std::vector<Way>& ways, CFArrayRef proxies, CFURLRef target, bool scripts) {
  for (CFIndex i = 0, n = CFArrayGetCount(proxies); i < n; ++i) {
    const void* value = CFArrayGetValueAtIndex(proxies, i);
    if (!value || CFGetTypeID(value) != CFDictionaryGetTypeID()) continue;
    auto entry = static_cast<CFDictionaryRef>(value);
    const void* type = CFDictionaryGetValue(entry, kCFProxyTypeKey);
    if (!type) continue;
    bool at_url = CFEqual(type, kCFProxyTypeAutoConfigurationURL);
    if (at_url || CFEqual(type, kCFProxyTypeAutoConfigurationJavaScript)) {
      if (!scripts) continue;
      if (Owned<CFArrayRef> named = run_script(entry, at_url, target))
        add_ways(ways, named.get(), target, false);
      else ways.push_back(Way{});
      continue;
    }
    Way way;
    // The "secure web proxy" (HTTPS) of System Settings is a proxy for https URLs that is spoken
    // to in plain HTTP, tunnelling with CONNECT, as the web proxy is.
    if (CFEqual(type, kCFProxyTypeHTTP) || CFEqual(type, kCFProxyTypeHTTPS)) way.kind = ProxyKind::kHttp;
    // The server's name goes to the SOCKS proxy, as the system's own connections send it.
    else if (CFEqual(type, kCFProxyTypeSOCKS)) way.kind = ProxyKind::kSocks5h;
    else if (CFEqual(type, kCFProxyTypeNone)) way.kind = ProxyKind::kDirect;
    else continue;  // an FTP proxy
    if (way.kind != ProxyKind::kDirect) {
      way.host = text_of(CFDictionaryGetValue(entry, kCFProxyHostNameKey));
      way.port = number_of(CFDictionaryGetValue(entry, kCFProxyPortNumberKey));
      if (way.host.empty() || way.port <= 0 || way.port > 65535) continue;
      way.user = text_of(CFDictionaryGetValue(entry, kCFProxyUsernameKey));
      way.password = text_of(CFDictionaryGetValue(entry, kCFProxyPasswordKey));
    }
    ways.push_back(std::move(way));
  }
}

}  // namespace

Routes system_routes(std::string_view url) {
  Routes routes;
  Owned<CFURLRef> target(CFURLCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(url.data()),
                                              static_cast<CFIndex>(url.size()), kCFStringEncodingUTF8,
                                              nullptr));
  Owned<CFDictionaryRef> settings(CFNetworkCopySystemProxySettings());
  if (!target || !settings) return routes;
  Owned<CFArrayRef> proxies(CFNetworkCopyProxiesForURL(target.get(), settings.get()));
  if (proxies) add_ways(routes.ways, proxies.get(), target.get(), true);
  return routes;
}

}  // namespace update
