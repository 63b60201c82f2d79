// A program that listens on one TCP port on both loopback addresses, says
// which on standard output ("listening {port}") and waits to be killed (or
// five minutes): what the port tests run inside terminals and process
// sessions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

}  // namespace

int main() {
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) die("socket");
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) die("bind 127.0.0.1");
  socklen_t len = sizeof a4;
  if (::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len) != 0) die("getsockname");
  if (::listen(v4, 16) != 0) die("listen 127.0.0.1");

  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 < 0) die("socket6");
  int only = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = a4.sin_port;
  if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) die("bind ::1");
  if (::listen(v6, 16) != 0) die("listen ::1");

  std::printf("listening %u\n", static_cast<unsigned>(ntohs(a4.sin_port)));
  std::fflush(stdout);
  // A listener that left its terminal's session (as one test starts it) is
  // out of reach of the terminal's end: it ends on its own after a while
  // longer than any test waits, so none is left behind.
  ::alarm(300);
  for (;;) ::pause();
}
