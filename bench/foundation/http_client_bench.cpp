// The one HTTP client against bare libcurl, interleaved in every iteration, on a
// server on 127.0.0.1: a small request on a kept connection (as the tool-server
// transport sends them), and an 8 MB body taken as a stream (as a model's
// answer is read). The floor is the least libcurl needs for the same exchange;
// the ratio is of the two medians.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/http.h"

namespace {

constexpr size_t LARGE = 8 << 20;

struct Server {
    Server() {
        server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
        });
        std::string large(LARGE, 'x');
        server.Get("/large", [large](const httplib::Request&, httplib::Response& res) {
            res.set_content(large, "text/event-stream");
        });
        // Without it the server's reply waits on the client's delayed acknowledgement.
        server.set_tcp_nodelay(true);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        server.stop();
        thread.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    httplib::Server server;
    int port = 0;
    std::thread thread;
};

size_t count_body(char*, size_t size, size_t count, void* user) {
    *static_cast<size_t*>(user) += size * count;
    return size * count;
}

size_t bare_get(CURL* curl, const std::string& url) {
    size_t got = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    curl_easy_perform(curl);
    return got;
}

using Clock = std::chrono::steady_clock;

// Each side's median time per exchange: on a loaded machine a few stalls would
// otherwise decide a mean.
double median_us(std::vector<Clock::duration> samples) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

void report(benchmark::State& state, const std::vector<Clock::duration>& client,
            const std::vector<Clock::duration>& floor, const char* what) {
    double client_us = median_us(client), floor_us = median_us(floor);
    state.counters["client_median_us"] = client_us;
    state.counters["floor_median_us"] = floor_us;
    state.counters["ratio"] = client_us / floor_us;
    std::printf("%s / bare libcurl, interleaved, medians: %.2fx\n", what, client_us / floor_us);
}

void BM_SmallRequestKeptConnection(benchmark::State& state) {
    Server server;
    std::string url = server.url("/small");
    http::Connections connections;
    CURL* bare = curl_easy_init();
    std::vector<Clock::duration> client, floor;
    for (auto _ : state) {
        size_t got = 0;
        http::Receiver receiver;
        receiver.body = [&got](std::string_view chunk) {
            got += chunk.size();
            return true;
        };
        auto t0 = Clock::now();
        http::Outcome outcome = connections.perform({.url = url}, receiver);
        auto t1 = Clock::now();
        size_t floor_got = bare_get(bare, url);
        auto t2 = Clock::now();
        if (!outcome.ok() || got == 0 || got != floor_got) std::abort();  // both must do the work measured
        client.push_back(t1 - t0);
        floor.push_back(t2 - t1);
    }
    curl_easy_cleanup(bare);
    report(state, client, floor, "Small request on a kept connection");
}
BENCHMARK(BM_SmallRequestKeptConnection)->UseRealTime()->Iterations(2000);

void BM_LargeStreamedBody(benchmark::State& state) {
    Server server;
    std::string url = server.url("/large");
    CURL* bare = curl_easy_init();
    std::vector<Clock::duration> client, floor;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto stream = http::Stream::open({.url = url}, nullptr);
        size_t got = 0;
        std::string chunk;
        while (stream && (*stream)->next(chunk, std::chrono::seconds(10), nullptr)) got += chunk.size();
        auto t1 = Clock::now();
        size_t floor_got = bare_get(bare, url);
        auto t2 = Clock::now();
        if (got != LARGE || floor_got != LARGE) std::abort();
        client.push_back(t1 - t0);
        floor.push_back(t2 - t1);
    }
    curl_easy_cleanup(bare);
    report(state, client, floor, "8 MB body as a stream");
}
BENCHMARK(BM_LargeStreamedBody)->UseRealTime()->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
