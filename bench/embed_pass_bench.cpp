// An embedding pass against bare posts with the same HTTPS client, one run. 400 passages (one
// small file each) are indexed in a fresh home under /tmp; a loopback TLS server plays the
// embeddings proxy and answers every request with a 3,072-value vector. The pass sends each
// passage as the tool does (lease, checked open of its file, its own client and halt watch, the
// vector kept, one transaction at the end); the bare side builds one client and posts the same 400
// bodies to the same server, reading each answer into memory. Both close the connection after each
// answer, as the server does. Usage: embed_pass_bench [passages]   (default 400)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "core/archivon/chunk_embed.h"
#include "core/archivon/embeddings.h"
#include "core/archivon/index_db.h"
#include "core/archivon/index_run.h"
#include "net/https_client.h"
#include "support/loopback_tls_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string vector_answer() {
  std::string values;
  for (int i = 0; i < 3072; ++i) values += (i ? "," : "") + std::to_string(0.001 * (i % 997) - 0.5);
  return R"({"object":"list","data":[{"index":0,"embedding":[)" + values + "]}]}";
}

}  // namespace

int main(int argc, char** argv) {
  const int passages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  char templ[] = "/tmp/zorvik-embed-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path home = templ;
  setenv("HOME", templ, 1);
  unsetenv("USERPROFILE");

  const std::string answer = vector_answer();
  zorvik::test::LoopbackTlsServer server(
      [&answer](zorvik::test::ServerExchange& ex) { ex.send_whole(200, "application/json", answer); });
  std::ofstream(home / "ca.pem") << server.ca_pem();
  setenv("SSL_CERT_FILE", (home / "ca.pem").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  unsetenv("CURL_CA_BUNDLE");

  const fs::path docs = home / "docs";
  fs::create_directories(docs);
  std::vector<std::string> texts;
  for (int i = 0; i < passages; ++i) {
    texts.push_back("Passage " + std::to_string(i) + " of the benchmark corpus, about a kilobyte of words. " +
                    std::string(900, 'a' + static_cast<char>(i % 26)));
    std::ofstream(docs / ("p" + std::to_string(i) + ".txt")) << texts.back();
  }
  if (auto indexed = zorvik::archivon::index_library_root(docs.string(), {}); !indexed) {
    std::fprintf(stderr, "index: %s\n", indexed.error().message.c_str());
    return 1;
  }

  const std::string base = server.url("/v1");
  zorvik::archivon::EmbedSettings settings;
  settings.limit = static_cast<std::uint64_t>(passages);
  settings.proxy_base = base;
  settings.bearer = zorvik::SecretString(std::string("bench-token-0123456789"));
  settings.root = docs.string();
  zorvik::net::HttpsSettings client_settings;
  client_settings.user_agent = "zorvik-bench";
  auto client = zorvik::net::HttpsClient::build(client_settings).value();
  const std::vector<std::string> headers = {"Authorization: Bearer bench-token-0123456789", "Accept: application/json",
                                            "X-Zorvik-Surface: embeddings", "Content-Type: application/json"};

  // Three rounds of the three sides in turn, the best of each kept: the machine is shared, and a
  // side that ran while others worked would otherwise carry their load.
  double pass_ms = 1e300;
  double request_ms = 1e300;
  double bare_ms = 1e300;
  std::size_t received = 0;
  for (int round = 0; round < 3; ++round) {
    {
      auto index = zorvik::archivon::open_archivon_index();
      if (!index || !index->db.execute_script("UPDATE chunks SET embedding_blob = NULL, embedding_model = NULL"))
        return 1;
    }
    auto started = Clock::now();
    auto report = zorvik::archivon::embed_pending_chunks(settings);
    pass_ms = std::min(pass_ms, ms_since(started));
    if (!report || report->files_embedded != static_cast<std::uint64_t>(passages)) {
      std::fprintf(stderr, "pass: %s\n", report ? "not every passage embedded" : report.error().message.c_str());
      return 1;
    }

    // The request function alone, without the pass around it.
    started = Clock::now();
    for (const auto& text : texts)
      (void)zorvik::archivon::request_chunk_embeddings(base, *settings.bearer, "openai/text-embedding-3-large", text);
    request_ms = std::min(request_ms, ms_since(started));

    started = Clock::now();
    received = 0;
    for (const auto& text : texts) {
      zorvik::OrderedJson body = zorvik::OrderedJson::object();
      body["model"] = "openai/text-embedding-3-large";
      body["input"] = text;
      zorvik::net::BoundedBody into;
      zorvik::net::HttpBodySink sink = zorvik::net::bounded_body_sink(into, 4194304);
      client->post(base + "/embeddings", headers, zorvik::json_text(body), sink, {});
      received += into.body.size();
    }
    bare_ms = std::min(bare_ms, ms_since(started));
  }

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("embedding pass, %d passages, 3,072-value answers over loopback TLS (wall clock, best of 3)\n", passages);
  std::printf("  pass        %8.1f ms  (%.2f ms per passage)\n", pass_ms, pass_ms / passages);
  std::printf("  requests    %8.1f ms  (%.2f ms per request, the request function alone)\n", request_ms,
              request_ms / passages);
  std::printf("  bare posts  %8.1f ms  (%.2f ms per post, %zu bytes read)\n", bare_ms, bare_ms / passages, received);
  std::printf("  ratio       %8.2fx   (load average %.2f %.2f %.2f)\n", pass_ms / bare_ms, load[0], load[1], load[2]);
  fs::remove_all(home);
  return 0;
}
