// The benchmark sections. Each measures its figures beside an anchor in the
// same run and adds rows to the table; none fails on a number.
#pragma once

#include "bench/bench_util.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zavrix::bench {

constexpr unsigned short kServicePort = 8750;  // fixed in the program
constexpr unsigned short kNginxPort = 8751;

struct Config {
  std::filesystem::path service_binary;  // build/zavrix-service
  std::filesystem::path nginx = "/usr/sbin/nginx";
  std::filesystem::path wrk = "/usr/bin/wrk";
  std::filesystem::path wrk_script;  // bench/wrk_report.lua
  bool quick = false;                // fewer runs, smaller data: a smoke run
};

// Starts the packaged copy of the service on 127.0.0.1:8750 with `env`
// added to the environment, and waits for its first 200 on /api/version.
// Throws when the port is taken or the service does not come up.
std::unique_ptr<Child> start_service(const PackagedService& service,
                                     const std::vector<std::string>& env,
                                     const std::filesystem::path& log_file);

// An nginx with one worker serving `root` on 127.0.0.1:kNginxPort, run from
// `prefix` (configuration, logs and temporary folders live there).
std::unique_ptr<Child> start_nginx(const Config& config, const std::filesystem::path& prefix,
                                   const std::filesystem::path& root, bool wait);
void write_nginx_config(const std::filesystem::path& prefix, const std::filesystem::path& root);

void bench_cold_start(const Config& config, Table& table);
void bench_load(const Config& config, Table& table);
void bench_history(const Config& config, Table& table);
void bench_relay(const Config& config, Table& table);
void bench_concurrency(const Config& config, Table& table);
void bench_export(const Config& config, Table& table);
void bench_speech(const Config& config, Table& table);

}  // namespace zavrix::bench
