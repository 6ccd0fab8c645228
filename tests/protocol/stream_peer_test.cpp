// PStream against the independent Python codec in the scripted storage-server peer, over
// 127.0.0.1: golden vectors both ways, a framed request as the peer reads it, and large
// binary values sent, received and resumed, compared with cmp.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "include/error-code.h"
#include "lib/channel.h"
#include "protocol/object.h"
#include "protocol/proto-common.h"
#include "protocol/stream.h"
#include "tests/platform/peer_fixtures.h"
#include "tests/protocol/stream_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace streamfix;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs PStream against a peer process over a real connection. Each test builds a Connected, which
// owns the peer, a channel to its port and one stream, and drives it through Exchange, one request
// and one reply at a time. Recv merges into the reply object it is given, so a fresh object takes
// the message as it comes, while one that already names a partial file makes the transfer resume.
// Results are checked against golden cases, the peer's record file and cmp.
std::string Text(const PObject& v) { return v.toString().c_str_utf8(); }

// One framed request, then one reply map received into a fresh object.
int Exchange(Channel& ch, PStream& s, uint8_t cmd, const PObject& request, PObject& reply) {
    // The first non-zero code ends the exchange. The reply is read as a bare value, with no header
    // of its own.
    int rc = ProtoWriteHeader(ch, 0, cmd);
    if (rc != 0) return rc;
    rc = s.Send(ch, request);
    if (rc != 0) return rc;
    return s.Recv(ch, reply);
}

// Members are destroyed in reverse order, so the channel goes before the peer it talks to. A
// failed connect throws because a constructor cannot use ASSERT; gtest reports the exception as a
// failure.
struct Connected {
    peerfix::Peer peer;
    Channel ch{0x14000};
    PStream stream;
    explicit Connected(const std::vector<std::string>& args) : peer("storage_server", args) {
        ch.SetTimeout(30);
        if (ch.Open("127.0.0.1", peer.port()) != 0) throw std::runtime_error("connect");
    }
};

TEST(StreamPeer, GoldenVectorsBothWays) {
    Connected c({});
    for (const Golden& g : GoldenCases()) {
        SCOPED_TRACE(g.name);
        // Ours encodes, the peer decodes and says what it read.
        PObject echo;
        echo["action"] = "echo";
        echo["value"] = g.value;
        PObject reply;
        // All cases share one connection, so a failed exchange stops the test: the next case could
        // start in the middle of a message.
        ASSERT_EQ(Exchange(c.ch, c.stream, SCMD_REQUEST, echo, reply), 0);
        const PObject& r = reply;
        // The peer reports the whole request map: 42 opens it, keys and values alternate, 40
        // closes it. Hex(Unhex()) brings the golden text to one spelling.
        EXPECT_EQ(r["hex"].asString(),
                  ustring(("42" + StrHex("action") + StrHex("echo") + StrHex("value") +
                           Hex(Unhex(g.hex)) + "40")
                              .c_str()));
        EXPECT_EQ(r["json"].asString(),
                  ustring(("{\"action\": \"echo\", \"value\": " + std::string(g.json) + "}").c_str()));
        // The peer encodes (from what it decoded), ours decodes.
        EXPECT_EQ(Text(r["value"]), g.received);
        // The golden bytes themselves, sent by the peer exactly as given.
        PObject raw;
        raw["action"] = "raw";
        raw["hex"] = Hex(Unhex(g.hex)).c_str();
        // The raw bytes are the entire reply, so this object becomes the golden value itself, not
        // a map holding it.
        PObject got;
        ASSERT_EQ(Exchange(c.ch, c.stream, SCMD_REQUEST, raw, got), 0);
        EXPECT_EQ(Text(got), g.received);
    }
}

TEST(StreamPeer, FramedRequestAsThePeerReadsIt) {
    TempDir dir;
    WriteFile(dir / "script.json", R"({"default": [{"server_version": 2402}]})");
    Connected c({"--script", dir / "script.json", "--record", dir / "record.jsonl"});
    PObject request;
    request["_action"] = "connect";
    request["_agent"]["platform"] = "Linux";
    request["username"] = "u";
    PObject reply;
    ASSERT_EQ(Exchange(c.ch, c.stream, SCMD_REQUEST_CONNECT, request, reply), 0);
    EXPECT_EQ(Text(reply), R"({"server_version": 2402})");
    // There is one request, hence one line, and reading it now relies on the peer recording a
    // request before answering it.
    std::string line = ReadFile(dir / "record.jsonl");
    EXPECT_EQ(peerfix::JsonRaw(line, "magic"), "1587611587");  // 0x5EA107C3
    EXPECT_EQ(peerfix::JsonRaw(line, "version"), "60");
    EXPECT_EQ(peerfix::JsonRaw(line, "cmd"), "14");
    EXPECT_EQ(peerfix::JsonRaw(line, "length"), "0");
    // Big-endian magic 5ea107c3, then 3c = version 60, 0e = command 14 and a zero length, although
    // a request body follows.
    EXPECT_EQ(peerfix::JsonRaw(line, "header_hex"), "\"5ea107c33c0e0000\"");
    EXPECT_EQ(peerfix::JsonRaw(line, "error"), "null");
    // Keys lose their leading underscore on the wire, so "_action" arrives as "action".
    EXPECT_EQ(peerfix::JsonRaw(line, "request"),
              R"({"action": "connect", "agent": {"platform": "Linux"}, "username": "u"})");
}

// A file of n bytes whose every 64 KiB block starts with its own number, so a shifted or
// repeated block shows in cmp.
void MakeContent(const std::string& path, uint64_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(65536);
    std::mt19937 rng(7);
    for (char& b : block) b = static_cast<char>(rng());
    // The last block may be short: 314572807 bytes make 4800 full blocks and one of 7 bytes.
    for (uint64_t done = 0, i = 0; done < n; ++i) {
        memcpy(block.data(), &i, sizeof i);
        size_t len = static_cast<size_t>(std::min<uint64_t>(block.size(), n - done));
        ASSERT_EQ(write(fd, block.data(), len), static_cast<ssize_t>(len));
        done += len;
    }
    close(fd);
}

int Cmp(const std::string& a, const std::string& b, uint64_t skip_a, uint64_t n) {
    // Only the first file is skipped into. Bytes of either file past n are not compared, so
    // callers check lengths separately.
    return RunCommand("cmp -s -i " + std::to_string(skip_a) + ":0 -n " + std::to_string(n) + " '" +
                      a + "' '" + b + "'");
}

TEST(StreamPeer, LargeBinaryValuesSentReceivedAndResumed) {
    const uint64_t size = 300ull << 20;
    // The odd offset keeps the region out of step with the 64 KiB blocks of the source.
    const uint64_t offset = 7, resume_at = 123456789;
    TempDir dir;
    std::string src = dir / "src";
    MakeContent(src, size + offset);
    std::string store = dir / "store", recv = dir / "recv";
    mkdir(store.c_str(), 0700);
    mkdir(recv.c_str(), 0700);
    // The resume rule serves the rest only: 123456789 + 7 = 123456796 as offset, 314572800 -
    // 123456789 = 191116011 as length. The source path enters the JSON unescaped, so it must hold
    // no quote or backslash.
    WriteFile(dir / "script.json",
              R"({"rules": [)"
              R"({"action": "download", "replies": [{"file": {"data": {"$file": ")" + src +
                  R"(", "offset": 7, "length": )" + std::to_string(size) + R"(}}}]},)"
              R"({"action": "resume", "replies": [{"file": {"data": {"$file": ")" + src +
                  R"(", "offset": )" + std::to_string(offset + resume_at) +
                  R"(, "length": )" + std::to_string(size - resume_at) + R"(}}}]},)"
              R"({"action": "upload", "replies": [{"ok": 1}]}]})");
    Connected c({"--script", dir / "script.json", "--record", dir / "record.jsonl", "--store",
                 store});
    // A binary value without a prepared target needs this folder; without it the download would be
    // refused.
    c.stream.SetDefaultRecvLocation(recv.c_str());

    {  // upload: a region of the file from an offset
        PObject request, reply;
        request["_action"] = "upload";
        PObject::binary_type b;
        b.path = src.c_str();
        b.offset = offset;
        b.length = size;
        request["file"]["data"] = b;
        ASSERT_EQ(Exchange(c.ch, c.stream, SCMD_EVT_RECV_4, request, reply), 0);
        EXPECT_EQ(Text(reply), R"({"ok": 1})");
        std::string record = ReadFile(dir / "record.jsonl");
        EXPECT_NE(record.find("\"length\": " + std::to_string(size)), std::string::npos);
        EXPECT_EQ(Cmp(src, store + "/binary-1", offset, size), 0);
    }
    {  // download into a fresh file in the receive folder
        PObject request, reply;
        request["_action"] = "download";
        ASSERT_EQ(Exchange(c.ch, c.stream, SCMD_RESUME_TRANSFER, request, reply), 0);
        const PObject::binary_type& got = reply["file"]["data"].asBinary();
        EXPECT_EQ(got.length, size);
        // rfind from position 0 is a prefix test: the new file must lie inside the receive folder.
        EXPECT_EQ(std::string(got.path.c_str_utf8()).rfind(recv + "/", 0), 0u);
        EXPECT_EQ(Cmp(src, got.path.c_str_utf8(), offset, size), 0);
        // Removed so that the folder count after the resume sees only the partial file.
        unlink(got.path.c_str_utf8());
    }
    {  // resume: the first part is on disk, the rest is appended to the same file
        std::string partial = recv + "/partial";
        // head keeps the first 123456796 bytes and tail drops the leading 7 of them, leaving the
        // first 123456789 bytes of the region.
        ASSERT_EQ(RunCommand("head -c " + std::to_string(offset + resume_at) + " '" + src +
                             "' | tail -c " + std::to_string(resume_at) + " > '" + partial + "'"),
                  0);
        PObject request, reply;
        request["_action"] = "resume";
        PObject::binary_type b;
        b.path = partial.c_str();
        // An offset equal to the length on disk means append; a smaller one would cut the file
        // there first.
        b.offset = resume_at;
        b.length = resume_at;
        // The prepared value must sit under the same keys as the incoming one, or the merge would
        // not find it.
        reply["file"]["data"] = b;
        ASSERT_EQ(Exchange(c.ch, c.stream, SCMD_RESUME_TRANSFER, request, reply), 0);
        const PObject::binary_type& got = reply["file"]["data"].asBinary();
        EXPECT_STREQ(got.path.c_str_utf8(), partial.c_str());
        // Both fields end at the full size, 123456789 + 191116011 = 314572800, not at the bytes of
        // this transfer.
        EXPECT_EQ(got.offset, size);
        EXPECT_EQ(got.length, size);
        EXPECT_EQ(Cmp(src, partial, offset, size), 0);
        // One entry proves that the rest did not go to a fresh file beside the partial one.
        EXPECT_EQ(ListFolder(recv).size(), 1u);
    }
}

}  // namespace
