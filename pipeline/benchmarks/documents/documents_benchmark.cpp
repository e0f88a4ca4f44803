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
#include "null_context.h"
#include "utils/string.h"

namespace {

namespace updates = kelv::protocol::updates;
using namespace kelv::pipeline;

// The password must equal the one encrypt() derives its key from, or the encrypted documents could
// not be decrypted.
class quiet_context : public kelv::pipeline::testing::null_download_context {
 public:
  quiet_context() { stored_channel.set_password("pw"); }
};

// Every depot but the first depends on depot0, so the dependencies have no cycle. With i = 2 the
// entry is depot2, of size 1002, and its mac is the SHA-256 of its name, which gives a well-formed
// value without any capsule.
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
  // The first 32 hex digits decode to the 16 bytes of an AES-128 key.
  const std::string key = utils::string::DecodeHex(kelv::util::crypto::sha256("pw").substr(0, 32));
  // 24 hex digits give a 12-byte nonce, and the 4-byte big-endian counter fills the 16-byte block.
  // AES-GCM with such a nonce also starts its data at counter 2. The explicit length 4 is needed
  // because the literal begins with zero bytes.
  const std::string iv =
      utils::string::DecodeHex(
          kelv::util::crypto::sha256(kelv::configuration::servers::document_iv_seed())
              .substr(0, 24)) +
      std::string("\0\0\0\2", 4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Counter mode adds no padding, so the output is exactly as long as the input and one update
  // call produces all of it.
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
  // Keeps log output out of the measured time.
  spdlog::set_level(spdlog::level::off);
  // The text, the context and the job are made once before the loop, so only get_details is timed.
  const std::string plain = document(static_cast<int>(state.range(0)));
  const std::string text = encrypted ? encrypt(plain) : plain;
  auto context = std::make_shared<quiet_context>();
  auto job = std::make_shared<long_json_download_job>(context, "", request_headers());
  for (auto _ : state) {
    auto result = job->get_details(text);
    if (!result.HasValue()) state.SkipWithError("document refused");
    // Keeps the compiler from dropping work whose result is otherwise unused.
    benchmark::DoNotOptimize(result);
  }
  // Counts the input text of all iterations, which lets the library report bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}

void BM_PlainDetails(benchmark::State& state) { details(state, false); }
void BM_EncryptedDetails(benchmark::State& state) { details(state, true); }

// The argument is the number of depots. Signatures alone take 1024 characters per depot, so 1000
// depots make a document of more than 1,024,000 bytes.
BENCHMARK(BM_PlainDetails)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptedDetails)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
