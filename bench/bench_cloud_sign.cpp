// Signing one 5 MiB part of a multipart upload: the whole build of the
// signed request (the part copied into the body, its SHA-256, the canonical
// request, the key chain) beside the baseline in the same iteration: bare
// OpenSSL SHA-256 over the same bytes plus one Signature Version 4 key chain
// of HMACs. Goal: the build reaches at least 0.9 of the baseline's rate
// (ratio_median, the median of the iterations' ratios, >= goal_ratio;
// ratio_baseline is the ratio of the sums).

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/s3/requests/S3PartRequests.h"
#include "core/transfer/CloudCredentials.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr size_t kSignPartBytes = 5 * 1024 * 1024;
constexpr double kSignGoalRatio = 0.9;

ByteVector SignPartBytes() {
    ByteVector bytes;
    bytes.resize(kSignPartBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 17);
    return bytes;
}

S3Credentials SignCredentials() {
    S3Credentials c;
    c.bucket = "photos";
    c.region = "eu-west-1";
    c.endpoint = "127.0.0.1:9000";
    c.proto = "http";
    c.authType = CloudAuthType::kAccessKey;
    c.accessId = Secrets::String("AKIAIOSFODNN7EXAMPLE");
    c.accessSecret = Secrets::String("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    return c;
}

// SHA-256 of the bytes and the key chain "AWS4" + secret, date, region,
// service, "aws4_request", then the signature over a short text.
void SignBaseline(const ByteVector& bytes, const std::string& secret) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    std::string key = "AWS4" + secret;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>("20130524"),
         8, mac, &macLength);
    for (const char* step : {"eu-west-1", "s3", "aws4_request", "AWS4-HMAC-SHA256\n20130524T000000Z\n..."}) {
        unsigned char next[EVP_MAX_MD_SIZE];
        HMAC(EVP_sha256(), mac, static_cast<int>(macLength), reinterpret_cast<const unsigned char*>(step),
             std::char_traits<char>::length(step), next, &macLength);
        std::copy(next, next + macLength, mac);
    }
    benchmark::DoNotOptimize(mac);
}

double SignSecondsOf(auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CloudSign_UploadPart5MiB(benchmark::State& state) {
    const S3Credentials credentials = SignCredentials();
    const ByteVector bytes = SignPartBytes();
    const std::string secret(credentials.accessSecret.View());
    S3UploadPartRequest part("dir/big file", 1, "upload-id", ByteVector(bytes));
    double signSeconds = 0, baseSeconds = 0;
    // The machine is shared: each iteration's own ratio, and their median,
    // stand against a load that changes from one iteration to the next.
    std::vector<double> ratios;
    bool baseFirst = true;
    for (auto _ : state) {
        double base = 0, sign = 0;
        const auto measureBase = [&] { base = SignSecondsOf([&] { SignBaseline(bytes, secret); }); };
        const auto measureSign = [&] {
            sign = SignSecondsOf([&] {
                HttpRequest request = part.BuildHttpRequest(credentials);
                benchmark::DoNotOptimize(request.body.data);
            });
        };
        // Alternated, so that neither always runs with the caches of the other.
        if (baseFirst) {
            measureBase();
            measureSign();
        } else {
            measureSign();
            measureBase();
        }
        baseFirst = !baseFirst;
        state.SetIterationTime(sign);
        signSeconds += sign;
        baseSeconds += base;
        ratios.push_back(base / sign);
    }
    std::sort(ratios.begin(), ratios.end());
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(kSignPartBytes);
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["sign_MBps"] = total / signSeconds / 1e6;
    state.counters["baseline_MBps"] = total / baseSeconds / 1e6;
    state.counters["ratio_baseline"] = baseSeconds / signSeconds;
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["goal_ratio"] = kSignGoalRatio;
}
BENCHMARK(BM_CloudSign_UploadPart5MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
