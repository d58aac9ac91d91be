// Windows' proxy setting turned into the proxy of one request: plain text work, tested on every
// system. (What WinHTTP reads is tested under Wine by scripts/windows-test.)
#include <gtest/gtest.h>

#include "agent/proxy.h"

namespace orvelle {
namespace {

struct ProxyCase {
  const char* name;
  const char* proxy;
  const char* bypass;
  const char* scheme;
  const char* host;
  const char* want;
};

TEST(ProxyFor, WindowsSettings) {
  const ProxyCase cases[] = {
      {"one proxy for every scheme", "proxy.corp:8080", "", "https", "track.example",
       "http://proxy.corp:8080"},
      {"no port means 80", "proxy.corp", "", "http", "track.example", "http://proxy.corp:80"},
      {"the entry of the scheme", "http=a:1;https=b:2", "", "https", "track.example", "http://b:2"},
      {"the entry of the other scheme only", "http=a:1", "", "https", "track.example", ""},
      {"a bare entry for the rest", "ftp=f:21 c:3", "", "https", "track.example", "http://c:3"},
      {"socks when nothing else", "socks=s:1081", "", "https", "track.example", "socks4://s:1081"},
      {"socks without a port", "socks=s", "", "http", "track.example", "socks4://s:1080"},
      {"an entry with its own scheme", "https=https://secure.proxy:443/", "", "https",
       "track.example", "https://secure.proxy:443"},
      {"IPv6 proxy without a port", "[fd00::1]", "", "http", "track.example",
       "http://[fd00::1]:80"},
      {"IPv6 proxy with a port", "[fd00::1]:3128", "", "http", "track.example",
       "http://[fd00::1]:3128"},
      {"empty entries ignored", ";;http=;https=b:2;", "", "https", "t.example", "http://b:2"},
      {"no proxy at all", "", "", "https", "track.example", ""},
      {"bypassed by a wildcard", "p:1", "*.corp.example;10.*", "https", "Track.Corp.Example", ""},
      {"bypassed by an address pattern", "p:1", "*.corp.example;10.*", "http", "10.1.2.3", ""},
      {"not bypassed", "p:1", "*.corp.example;10.*", "https", "track.example", "http://p:1"},
      {"<local> is names without a dot", "p:1", "<local>", "https", "intranet", ""},
      {"<local> leaves dotted names", "p:1", "<local>", "https", "a.example", "http://p:1"},
      {"loopback goes direct", "p:1", "", "http", "127.0.0.1", ""},
      {"localhost goes direct", "p:1", "", "http", "localhost", ""},
      {"<-loopback> sends loopback to the proxy", "p:1", "<-loopback>", "http", "127.0.0.1",
       "http://p:1"},
      {"an exact name in the bypass list", "p:1", "track.example", "https", "track.example", ""},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_proxy_for(c.proxy, c.bypass, c.scheme, c.host), c.want);
  }
}

}  // namespace
}  // namespace orvelle
