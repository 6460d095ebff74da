#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace strumio::test {

// Hosts in network namespaces of their own, for tests that need several machines:
//
//   NetnsTestbed bed;                     // skip first when NetnsTestbed::Unavailable()
//   std::string tracker = bed.AddHost("tracker");          // "10.90.0.2"
//   std::string router = bed.AddNatRouter("nat1");         // public address of the router
//   std::string inside = bed.AddHostBehind("nat1", "h1");  // "10.91.1.2", masqueraded
//   ChildProcess& p = bed.Run("h1", {program, args...}, options);
//
// Public hosts share one bridge (10.90.0.0/24, in a hub namespace). A NAT router has a
// leg on that bridge and a LAN of its own (10.91.N.0/24) whose hosts reach the public side
// through nftables masquerade; nothing outside reaches them unasked. Every namespace and
// interface is made by the test bed and named by the test process's PID, so parallel test
// beds do not meet; the destructor stops the processes it started (by PID), kills what
// else runs in its namespaces and deletes them. Needs root, ip and nft; delay needs VDE
// (vde_switch and wirefilter), since the kernel may lack netem.
class NetnsTestbed {
 public:
  // Why a test bed cannot be made here (not root, tools missing), or empty.
  static std::string Unavailable();

  NetnsTestbed();
  ~NetnsTestbed();
  NetnsTestbed(const NetnsTestbed&) = delete;
  NetnsTestbed& operator=(const NetnsTestbed&) = delete;

  // A host on the public bridge; its address, or empty on failure.
  std::string AddHost(const std::string& name);
  // A NAT router on the public bridge; its public address, or empty on failure.
  std::string AddNatRouter(const std::string& name);
  // A host on the router's LAN; its private address, or empty on failure.
  std::string AddHostBehind(const std::string& router, const std::string& name);
  // Why SetDelay cannot work here, or empty.
  static std::string DelayUnavailable();

  // Drops this share (0..100) of the packets a host receives and of those it sends.
  bool SetLoss(const std::string& host, int percent);
  // Holds every frame a public host sends or receives for ms, give or take jitterMs
  // (uniform): its link to the bridge becomes a tap on a VDE hub, joined by wirefilter to
  // a tap on the bridge. Call before the host talks, its open connections do not survive.
  bool SetDelay(const std::string& host, int ms, int jitterMs);

  // Starts argv inside the host's namespace; the process is the test bed's until it ends.
  ChildProcess& Run(const std::string& host, const std::vector<std::string>& argv,
                    const ChildProcess::Options& options = {});
  // Runs a shell command inside the host's namespace, bounded to 20 s; its exit status.
  int Exec(const std::string& host, const std::string& command, std::string* output = nullptr);

  // The namespace name of a host or router.
  std::string Namespace(const std::string& name) const { return prefix_ + name; }
  const std::string& Error() const { return error_; }

 private:
  bool Sh(const std::string& command, std::string* output = nullptr);
  bool MakeNamespace(const std::string& name);
  // A veth from the namespace `from` (named fromLink) to `to` (named toLink).
  bool Link(const std::string& from, const std::string& fromLink, const std::string& to,
            const std::string& toLink);

  // Waits for a daemon's pid file; the PID, or -1.
  pid_t AwaitPidFile(const std::string& path);

  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::map<std::string, std::string> hubLinks_;  // a public host's link name in the hub
  std::map<std::string, std::string> addresses_;
  std::vector<pid_t> daemons_;  // VDE switches and wire filters, ended by PID
  std::vector<std::string> taps_;  // "namespace link", deleted before their namespaces
  std::string vdeDir_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
  std::vector<std::string> routers_;
  int nextPublic_ = 2;
  std::string error_;
};

// Holds the calling thread in another network namespace (a host's, by NetnsTestbed's
// Namespace name) until destroyed: the threads it starts meanwhile, and the children they
// start, live there too.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool Entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace strumio::test
