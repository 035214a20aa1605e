// Cost of the steps every request and response goes through: base64, the
// cipher and digest, the XML writer and reader, and the whole envelope.
//   build/release/zeb_bench --benchmark_filter=Envelope
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "protect/base64.h"
#include "protect/cipher.h"
#include "protect/digest.h"
#include "net/envelope.h"
#include "platform/alloc.h"
#include "xml/reader.h"
#include "xml/writer.h"

namespace {

// Shared by the cipher benchmark and the envelope's session key; its 16 bytes match the length
// copied into sessionKey below.
const unsigned char kKey[16] = {0xc6, 0xca, 0x6c, 0xe8, 0x43, 0xf0, 0xf6, 0x96,
                                0x0f, 0x3d, 0xd2, 0x3b, 0xe0, 0x98, 0x76, 0x9a};

// Each licence adds 233 characters while its index has one digit, 234 with two, around a frame of
// 49. So one licence gives 282 characters and 40 give 49 + 10 * 233 + 30 * 234 = 9399.
std::string bodyOf(size_t licences) {
    std::string body = "<RespLicGen><ErrorCode>0</ErrorCode>";
    for (size_t i = 0; i < licences; ++i)
        body += "<License TmplName=\"T" + std::to_string(i) + "\">" + std::string(200, 'L') + "</License>";
    return body + "</RespLicGen>";
}

void Base64Encode(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        char *text = wZEBBase64EncodeNew(data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(text);
        // Freed inside the timed loop, so the figure includes allocation and release, and memory
        // does not grow with the iteration count.
        zebFree(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Base64Encode)->Arg(64)->Arg(11264);

void EncryptDecrypt(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // Both calls take the length by pointer, and decryption receives whatever encryption left
        // in it. Declaring it inside the loop starts every iteration from the plaintext size
        // again.
        int length = static_cast<int>(data.size());
        unsigned char *cipher =
            wZEBEncryptData(reinterpret_cast<const unsigned char *>(data.data()), &length, kKey);
        unsigned char *plain = wZEBDecryptData(cipher, &length, kKey);
        benchmark::DoNotOptimize(plain);
        zebFree(cipher);
        zebFree(plain);
    }
    // Counts the plaintext once per iteration although it is ciphered in both directions, so the
    // rate is for the pair.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(EncryptDecrypt)->Arg(64)->Arg(11264);

void Digest(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char out[20];
    for (auto _ : state) {
        wZEBComputeDigest(data.data(), static_cast<int>(data.size()), out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Digest)->Arg(64)->Arg(11264);

void XmlWriteBody(benchmark::State &state) {
    std::vector<char> buffer(2049);
    for (auto _ : state) {
        // The buffer is reused and the calls below carry no write position, so each iteration has
        // to start from a cleared buffer.
        wZEBXmlClearBuffer(buffer.data(), 2048);
        wZEBXmlOpenElement("ReqLicGen", buffer.data(), 2048);
        for (int i = 0; i < 11; ++i) {
            wZEBXmlOpenElement("SrvLockCode", buffer.data(), 2048);
            wZEBXmlAddBase64Attribute("LockCrit", "0x4", buffer.data(), 2048);
            wZEBXmlAppendBase64Text("0xdeadbeef", buffer.data(), 2048);
            wZEBXmlCloseElement("SrvLockCode", buffer.data(), 2048);
        }
        wZEBXmlCloseElement("ReqLicGen", buffer.data(), 2048);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(XmlWriteBody);

void XmlParseResponse(benchmark::State &state) {
    std::string body = bodyOf(static_cast<size_t>(state.range(0)));
    // Room for the largest case: 40 licences plus the root and ErrorCode make 42 elements. A
    // larger Arg needs a longer list and the same number in count.
    std::vector<XmlElement> list(44);
    for (auto _ : state) {
        // Passed by address, so it is set to the list's capacity again before every parse.
        int count = 44;
        wZEBXmlParse(body.c_str(), static_cast<int>(body.size()), list.data(), &count);
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(XmlParseResponse)->Arg(1)->Arg(40);

// Forming a request and opening and checking a response of the same body,
// as client and server do for every operation.
void EnvelopeRoundTrip(benchmark::State &state) {
    std::vector<ExchangeContext> context(1);
    std::memset(context.data(), 0, sizeof(ExchangeContext));
    ExchangeContext &c = context[0];
    c.opCode = 8;
    std::strcpy(c.clientVer, "3.1.1.0");
    std::strcpy(c.sessionId, "SID-42");
    c.seqNum = 3;
    std::memcpy(c.sessionKey, kKey, 16);
    std::string body = bodyOf(static_cast<size_t>(state.range(0)));
    // The copy is unbounded: the body must fit reqData with its terminator. The largest Arg, 30,
    // gives 7059 characters.
    std::strcpy(c.reqData, body.c_str());
    std::vector<char> message(ZEB_MAX_MESSAGE + 1);
    for (auto _ : state) {
        wZEBFormRequestMessage(&c, message.data(), static_cast<int>(message.size()));
        // A request has the response's shape but for ClientVer: rename it.
        std::string text(message.data());
        size_t at = text.find("ClientVer>");
        // Both names have nine letters, so the message keeps its length and the copy back fits.
        // The first match is the opening tag; the second search adds 2 to step over "</".
        text.replace(at, 9, "ServerVer");
        at = text.find("</ClientVer>");
        text.replace(at + 2, 9, "ServerVer");
        std::strcpy(message.data(), text.c_str());
        // Checked with the context that formed the message, so the sequence number and session key
        // agree on both sides.
        ResultCode rc = wZEBCheckResponseMessage(&c, message.data());
        if (rc != ZEB_SUCCESS) state.SkipWithError("response refused");
    }
}
BENCHMARK(EnvelopeRoundTrip)->Arg(1)->Arg(30);

}  // namespace

BENCHMARK_MAIN();
