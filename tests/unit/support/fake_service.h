#pragma once
// The scripted fake model service (tests/e2e/fakes/sse_fake.py), run as a
// child process for provider tests: it serves the stream shapes of one
// service under /shape/<name>/ and records every request to a file.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "util/child_process.h"
#include "util/fileio.h"

namespace moxel::testing {

class FakeService {
 public:
  // Serves the shapes of `shapes` and, with `routes`, scripted replies by
  // path prefix (a list of replies is taken in turn, the last repeating).
  explicit FakeService(const std::string& shapes, const nlohmann::json& routes = nullptr) {
    SpawnOptions opts;
    opts.program = "/usr/bin/python3";
    opts.args = {std::string(MOXEL_SOURCE_DIR) + "/tests/e2e/fakes/sse_fake.py", "--shapes", shapes, "--record",
                 (dir_ / "record.jsonl").string(), "--port-file", (dir_ / "port").string(), "--dump-shapes", (dir_ / "shapes.json").string()};
    if (!routes.is_null()) {
      dir_.write("routes.json", routes.dump());
      opts.args.push_back("--routes");
      opts.args.push_back((dir_ / "routes.json").string());
    }
    opts.env = Environment::inherited();
    opts.stdin_mode = SpawnOptions::Stdin::Null;
    auto child = ChildProcess::spawn(opts);
    if (!child) throw std::runtime_error("cannot start the fake service");
    child_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir_ / "port")) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the fake service did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(*read_whole_file(dir_ / "port"));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string shape_url(const std::string& name) const { return url() + "/shape/" + name; }

  // The shapes with their expectations, as the fake serves them.
  nlohmann::json shapes() const { return nlohmann::json::parse(read_whole_file(dir_ / "shapes.json").value_or("{}")); }

  // Every line of the record file.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Waits until the record holds a request line for `path`; returns it.
  nlohmann::json wait_request(const std::string& path) const {
    return wait_for([&](const nlohmann::json& r) { return r.contains("path") && r["path"] == path; });
  }
  // The recorded requests for `path`, in order.
  std::vector<nlohmann::json> requests_to(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
      if (r.contains("path") && r["path"] == path) out.push_back(r);
    }
    return out;
  }
  // Waits until the fake saw the client of request `index` go away.
  bool wait_disconnect(int index) const {
    return !wait_for([&](const nlohmann::json& r) { return r.contains("disconnected") && r["disconnected"] == index; })
                .is_null();
  }

 private:
  template <class P>
  nlohmann::json wait_for(P pred) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& r : records()) {
        if (pred(r)) return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  TempDir dir_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace moxel::testing
