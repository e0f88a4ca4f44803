// The cost of turning a details document into build details: parsing, validation and mapping of
// a document with N depots, plain and encrypted (decrypted in one call before a second parse).
//
//   documents_benchmark [--benchmark_...]

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dalvo/servers.h"
#include "digest/crypto.h"
#include "download/json_download_jobs.h"
#include "pipeline_configuration.h"
#include "utils/string.h"

namespace {

namespace updates = kelv::protocol::updates;
using namespace kelv::pipeline;

class quiet_context : public pipeline_download_context {
 public:
  quiet_context()
      : configuration(std::make_shared<pipeline_configuration>(
            "", "pilvex3", "https://h.invalid", "public", "", "", "", "",
            std::vector<std::string>{"https://h.invalid"}, pipeline_feature_flags{},
            std::weak_ptr<ireporting_handler>(), false, nullptr)) {}
  updates::Channel channel() override {
    updates::Channel channel;
    channel.set_pipeline_host("https://h.invalid");
    channel.set_password("pw");
    return channel;
  }
  std::shared_ptr<pipeline_configuration> get_configuration() const override {
    return configuration;
  }
  std::string get_current_region() override { return "eu"; }
  void on_update_check_result(const update_check_result&) override {}
  void on_update_details_result(const update_details&) override {}
  void on_update_capsule_download() override {}
  void process_depot(updates::Depot_DownloadContext&) override {}
  void cache_manager_remove(const std::string&) override {}
  void set_error(int, const std::string&) override { ++errors; }
  void set_progress(updates::Status_ProgressType, float, float, std::uint64_t,
                    std::uint64_t) override {}
  void set_retry_countdown(int, unsigned) override {}
  bool update_depot_state(const updates::Depot_DownloadContext&, updates::Depot_State,
                          updates::Depot_State) override {
    return false;
  }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override { return nullptr; }

  std::shared_ptr<pipeline_configuration> configuration;
  int errors = 0;
};

std::string document(int depots) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < depots; ++i) {
    const std::string name = "depot" + std::to_string(i);
    list.push_back(
        {{"name", name},
         {"url", "/depots/" + name},
         {"size", 1000 + i},
         {"mac", kelv::util::crypto::sha256(name)},
         {"dependsOn", i ? nlohmann::json::array({"depot0"}) : nlohmann::json::array()},
         {"signatures",
          {{"version", 1},
           {"signatures", nlohmann::json::array({{{"signature", std::string(512, 'c')}},
                                                 {{"signature", std::string(512, 'd')}}})}}}});
  }
  return nlohmann::json{{"buildId", 1234},
                        {"version", "1.2.3"},
                        {"branch", "main"},
                        {"depots", list},
                        {"keys", {{"accessGroup", "g"}}}}
      .dump();
}

// AES-128 in counter form starting at counter 2, as the server encrypts a document.
std::string encrypt(const std::string& plain) {
  const std::string key = utils::string::DecodeHex(kelv::util::crypto::sha256("pw").substr(0, 32));
  const std::string iv =
      utils::string::DecodeHex(
          kelv::util::crypto::sha256(kelv::configuration::servers::document_iv_seed())
              .substr(0, 24)) +
      std::string("\0\0\0\2", 4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string cipher(plain.size(), '\0');
  int written = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return cipher;
}

void details(benchmark::State& state, bool encrypted) {
  spdlog::set_level(spdlog::level::off);
  const std::string plain = document(static_cast<int>(state.range(0)));
  const std::string text = encrypted ? encrypt(plain) : plain;
  auto context = std::make_shared<quiet_context>();
  auto job = std::make_shared<long_json_download_job>(context, "", request_headers());
  for (auto _ : state) {
    auto result = job->get_details(text);
    if (!result.HasValue()) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}

void BM_PlainDetails(benchmark::State& state) { details(state, false); }
void BM_EncryptedDetails(benchmark::State& state) { details(state, true); }

BENCHMARK(BM_PlainDetails)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptedDetails)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
