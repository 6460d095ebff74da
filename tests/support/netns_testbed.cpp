/*
 * Builds small virtual networks from Linux network namespaces by running ip, nft and the VDE tools
 * through the shell, and takes them down again. The constructor makes a hub namespace with a
 * bridge; hosts and routers then join it, or a router's LAN bridge, by veth pairs. Namespaces,
 * taps, daemons and child processes are recorded as they are created, so the destructor can also
 * undo a setup that stopped halfway. error_ keeps the first failure recorded. A router must be
 * added before the hosts behind it.
 */
#include "support/netns_testbed.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace strumio::test {

namespace {

constexpr char kHub[] = "hub";
constexpr char kIp[] = "/usr/sbin/ip";

bool Executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

}  // namespace

std::string NetnsTestbed::Unavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (!Executable(kIp)) return "needs /usr/sbin/ip (iproute2)";
  if (!Executable("/usr/sbin/nft")) return "needs /usr/sbin/nft (nftables)";
  return "";
}

std::string NetnsTestbed::DelayUnavailable() {
  if (const std::string why = Unavailable(); !why.empty()) return why;
  if (!Executable("/usr/bin/vde_switch") || !Executable("/usr/bin/wirefilter"))
    return "needs vde_switch and wirefilter (vde2)";
  return "";
}

// The dash closes the PID: the pattern stb12-* cannot match stb123-hub of another process. It does
// match everything of this process, so a second bed made while a first is alive deletes the first
// one's namespaces.
NetnsTestbed::NetnsTestbed() : prefix_("stb" + std::to_string(::getpid()) + "-") {
  // A bed of an earlier test in this very process that did not clean up leaves nothing.
  Sh("ip netns list | while read n rest; do case $n in " + prefix_ +
     "*) ip netns del $n;; esac; done");
  if (!MakeNamespace(kHub) || !Sh("ip -n " + Namespace(kHub) + " link add br0 type bridge") ||
      !Sh("ip -n " + Namespace(kHub) + " link set br0 up"))
    error_ = "cannot make the hub";
}

// The order matters: children may end on SIGTERM while their network still exists, and the taps go
// before the namespaces, whose names are needed to delete them.
NetnsTestbed::~NetnsTestbed() {
  for (auto& process : processes_) process->Stop(SIGTERM, std::chrono::seconds(3));
  processes_.clear();
  for (const pid_t pid : daemons_) ::kill(pid, SIGKILL);
  for (const std::string& tap : taps_) Sh("ip -n " + tap.substr(0, tap.find(' ')) + " link del " +
                                          tap.substr(tap.find(' ') + 1));
  for (const std::string& ns : namespaces_) {
    // Whatever else still runs in a namespace of ours was started inside it by us.
    Sh("for p in $(ip netns pids " + ns + "); do kill -9 $p; done");
    // This removes the name; a process left inside would keep the namespace itself alive, hence
    // the kill before it.
    Sh("ip netns del " + ns);
  }
  if (!vdeDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(vdeDir_, ignored);
  }
}

// The command goes between single quotes, so a quote inside it has to be written as '\'' like the
// nft callers do. Standard error is merged into the text, which puts the tool's own message in
// error_. Running into the 20 s limit counts as a failure.
bool NetnsTestbed::Sh(const std::string& command, std::string* output) {
  const std::string line = "timeout 20 sh -c '" + command + "' 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[512];
  // Reads to end of file before pclose. A background process that kept the pipe open would hold up
  // this loop, so the daemons SetDelay starts have their output sent to /dev/null.
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && error_.empty()) error_ = command + ": " + text;
  return ok;
}

bool NetnsTestbed::MakeNamespace(const std::string& name) {
  const std::string ns = Namespace(name);
  if (!Sh("ip netns add " + ns)) return false;
  namespaces_.push_back(ns);
  return Sh("ip -n " + ns + " link set lo up");
}

bool NetnsTestbed::Link(const std::string& from, const std::string& fromLink, const std::string& to,
                        const std::string& toLink) {
  // The peer is created directly in the other namespace, so its eth0 never meets an eth0 of the
  // first one.
  return Sh("ip -n " + Namespace(from) + " link add " + fromLink + " type veth peer name " +
            toLink + " netns " + Namespace(to)) &&
         Sh("ip -n " + Namespace(from) + " link set " + fromLink + " up") &&
         Sh("ip -n " + Namespace(to) + " link set " + toLink + " up");
}

std::string NetnsTestbed::AddHost(const std::string& name) {
  if (nextPublic_ > 250 || !MakeNamespace(name)) return "";
  const std::string address = "10.90.0." + std::to_string(nextPublic_++);
  const std::string hubLink = "p" + std::to_string(nextPublic_);
  if (!Link(kHub, hubLink, name, "eth0") ||
      !Sh("ip -n " + Namespace(kHub) + " link set " + hubLink + " master br0") ||
      !Sh("ip -n " + Namespace(name) + " addr add " + address + "/24 dev eth0"))
    return "";
  hubLinks_[name] = hubLink;
  addresses_[name] = address;
  return address;
}

std::string NetnsTestbed::AddNatRouter(const std::string& name) {
  const std::string publicAddress = AddHost(name);
  if (publicAddress.empty()) return "";
  routers_.push_back(name);
  // The LAN number is the router's place in routers_, counted from 1, so the first gets 10.91.1.1.
  // AddHostBehind derives it again from the index: entries must not be removed or reordered.
  const std::string lan = "10.91." + std::to_string(routers_.size()) + ".1";
  const std::string ns = Namespace(name);
  // oifname compares names, not interface indexes, so masquerading still applies after SetDelay
  // has replaced eth0 with a tap.
  const std::string rules =
      "table ip nat { chain postrouting { type nat hook postrouting priority 100; "
      "oifname \"eth0\" masquerade; }; }";
  if (!Sh("ip -n " + ns + " link add lan type bridge") || !Sh("ip -n " + ns + " link set lan up") ||
      !Sh("ip -n " + ns + " addr add " + lan + "/24 dev lan") ||
      // Forwarding inside the router's own namespace only.
      !Sh("ip netns exec " + ns + " sysctl -qw net.ipv4.ip_forward=1") ||
      !Sh("echo '\\''" + rules + "'\\'' | ip netns exec " + ns + " nft -f -"))
    return "";
  return publicAddress;
}

std::string NetnsTestbed::AddHostBehind(const std::string& router, const std::string& name) {
  auto it = std::find(routers_.begin(), routers_.end(), router);
  if (it == routers_.end() || !MakeNamespace(name)) return "";
  const std::string lan = "10.91." + std::to_string(it - routers_.begin() + 1) + ".";
  const std::string address = lan + std::to_string(nextPublic_++);
  const std::string routerLink = "l" + std::to_string(nextPublic_);
  if (!Link(router, routerLink, name, "eth0") ||
      !Sh("ip -n " + Namespace(router) + " link set " + routerLink + " master lan") ||
      !Sh("ip -n " + Namespace(name) + " addr add " + address + "/24 dev eth0") ||
      !Sh("ip -n " + Namespace(name) + " route add default via " + lan + "1"))
    return "";
  return address;
}

bool NetnsTestbed::SetLoss(const std::string& host, int percent) {
  const std::string ns = Namespace(host);
  // Removes the previous rules so that shares do not add up. The result is ignored because a first
  // call finds no table; with a percent of 0 this step alone lifts the loss.
  Sh("ip netns exec " + ns + " nft delete table inet loss");
  if (percent <= 0) return true;
  // Every packet, or a random draw below the share (the draw itself stays below 100).
  const std::string match =
      percent >= 100 ? "" : "numgen random mod 100 < " + std::to_string(percent) + " ";
  // The draw is 0 to 99, so 30 drops on 0 to 29. Each direction draws separately: a ping and its
  // reply both pass about 49 times in 100 (0.7 * 0.7). Packets a router forwards pass neither hook
  // and are not dropped.
  const std::string rules = "table inet loss { chain input { type filter hook input priority 0; " +
                            match + "drop; }; chain output { type filter hook output priority 0; " +
                            match + "drop; }; }";
  return Sh("echo '\\''" + rules + "'\\'' | ip netns exec " + ns + " nft -f -");
}

pid_t NetnsTestbed::AwaitPidFile(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    pid_t pid = 0;
    if (std::ifstream(path) >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error_.empty()) error_ = "no pid file " + path;
  return -1;
}

// Hosts behind a router have no entry in hubLinks_ and are turned down. The new path runs from an
// eth0 tap through vde_switch in the host's namespace and wirefilter in the hub's to a tap on br0
// that reuses the old link name. Both directions are held, so 50 ms adds about 100 ms to a round
// trip.
bool NetnsTestbed::SetDelay(const std::string& host, int ms, int jitterMs) {
  const auto link = hubLinks_.find(host);
  if (link == hubLinks_.end()) {
    if (error_.empty()) error_ = "no public host " + host;
    return false;
  }
  if (vdeDir_.empty()) {
    vdeDir_ = "/tmp/" + prefix_ + "vde";
    std::filesystem::create_directories(vdeDir_);
  }
  const std::string ns = Namespace(host), hub = Namespace(kHub), tap = link->second;
  const std::string socket = vdeDir_ + "/" + host;
  // Deleting the hub end of the veth deletes the host's end too.
  if (!Sh("ip -n " + hub + " link del " + tap) ||
      !Sh("ip -n " + ns + " tuntap add mode tap name eth0")) return false;
  taps_.push_back(ns + " eth0");
  if (!Sh("ip -n " + ns + " link set eth0 up") ||
      !Sh("ip -n " + ns + " addr add " + addresses_[host] + "/24 dev eth0") ||
      !Sh("ip -n " + hub + " tuntap add mode tap name " + tap))
    return false;
  taps_.push_back(hub + " " + tap);
  if (!Sh("ip -n " + hub + " link set " + tap + " master br0") ||
      !Sh("ip -n " + hub + " link set " + tap + " up") ||
      !Sh("ip netns exec " + ns + " vde_switch --daemon --hub --tap eth0 --sock " + socket +
          " --pidfile " + socket + ".switch.pid </dev/null >/dev/null 2>&1"))
    return false;
  // The switch has to be up first, as wirefilter plugs into its socket. The PID file is the way to
  // learn the PID of a daemon that has detached.
  const pid_t vdeSwitch = AwaitPidFile(socket + ".switch.pid");
  if (vdeSwitch < 0) return false;
  daemons_.push_back(vdeSwitch);
  // A plug of its own on each side: a pipe between two plugs (dpipe) mangles frames.
  if (!Sh("ip netns exec " + hub + " setsid -f wirefilter --daemon -v " + socket + ":tap://" +
          tap + " -d " + std::to_string(ms) + "+" + std::to_string(jitterMs) + " --pidfile " +
          socket + ".filter.pid </dev/null >/dev/null 2>&1"))
    return false;
  const pid_t filter = AwaitPidFile(socket + ".filter.pid");
  if (filter < 0) return false;
  daemons_.push_back(filter);
  return true;
}

ChildProcess& NetnsTestbed::Run(const std::string& host, const std::vector<std::string>& argv,
                                const ChildProcess::Options& options) {
  std::vector<std::string> full = {kIp, "netns", "exec", Namespace(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  // Stored before the start, so the caller gets a valid object even when that fails. The
  // unique_ptr keeps earlier returned references good when the vector grows.
  processes_.push_back(std::make_unique<ChildProcess>());
  std::string error;
  if (!processes_.back()->Start(full, options, &error) && error_.empty()) error_ = error;
  return *processes_.back();
}

int NetnsTestbed::Exec(const std::string& host, const std::string& command, std::string* output) {
  std::string text;
  // Inside double quotes the outer shell expands $ and backquotes before the shell in the
  // namespace sees the command. Unlike Sh, a failure here leaves error_ alone.
  const std::string line =
      "timeout 20 ip netns exec " + Namespace(host) + " sh -c \"" + command + "\" 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the full name from Namespace, such as stb12-h1. setns moves the calling thread alone, so
// the object must be destroyed on the thread that made it. When a step fails the thread stays
// where it was and Entered() is false.
InNamespace::InNamespace(const std::string& name) {
  home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
  if (entered_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

}  // namespace strumio::test
