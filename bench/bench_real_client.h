#ifndef TARNWICK_BENCH_BENCH_REAL_CLIENT_H_
#define TARNWICK_BENCH_BENCH_REAL_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_children.h"

namespace tarnwick::bench {

// What the real-client scenario runs with.
struct PeerSetup {
  std::string venv;    // a Python venv with pyspark[connect] and pandas
  std::string script;  // bench/real_client.py
  std::string dir;     // for the peers' logs and the server's scratch files
  // The front's certificate for "localhost", its key, and the CA that
  // signed it, as files.
  std::string cert_file, key_file, ca_file;
};

// The proxy's real peers: a Spark Connect server from the pyspark package,
// an HTTP/2 TLS front (nghttpx) before it on 127.0.0.1:`front_port`, where
// the workspace's endpoint would be, and the pyspark client, which times
// queries straight through the front and through proxies that dial it.
// Destroying the object stops the server and the front. One thread uses it.
class RealPeers {
 public:
  // Starts the server and the front, which takes a while (the server about
  // 10 s). Returns null and sets `*skipped` when something the scenario
  // needs is not installed here, or `*error` when a peer fails.
  static std::unique_ptr<RealPeers> Start(const PeerSetup& setup,
                                          int front_port, std::string* skipped,
                                          std::string* error);
  ~RealPeers();
  RealPeers(const RealPeers&) = delete;
  RealPeers& operator=(const RealPeers&) = delete;

  struct Figures {
    // "straight.median", "through1.added_median", ...: see real_client.py.
    std::map<std::string, double> values;
    std::string error;  // empty when the client ran to its end
  };

  // Runs the client's rounds of `query` ("small" or "large", `rows` rows)
  // on the straight route and through the proxies listening on
  // `proxy_ports`; every round's times go to `samples_path` as JSON.
  Figures Measure(const std::string& query, int pairs, int warmup, int64_t rows,
                  const std::vector<int>& proxy_ports,
                  const std::string& samples_path,
                  std::chrono::seconds timeout);

 private:
  RealPeers(PeerSetup setup, int front_port)
      : setup_(std::move(setup)), front_port_(front_port) {}

  std::string python() const { return setup_.venv + "/bin/python"; }

  const PeerSetup setup_;
  const int front_port_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> front_;
};

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_BENCH_REAL_CLIENT_H_
