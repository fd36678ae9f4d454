#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velquon::logger {
namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSinkForTest([this](std::string_view l) { lines.emplace_back(l); });
    }
    void TearDown() override { SetSinkForTest(nullptr); }
    // The line without its time stamp (19 characters and a blank).
    std::string body(std::size_t i) const { return lines.at(i).substr(20); }
    std::vector<std::string> lines;
};

TEST_F(LoggerTest, LineFormats) {
    Info("启动");
    Warn("w", util::Json{{"roomNo", "1"}, {"error", "x"}}, util::Json("ignored"));
    Error("", util::Json("v"));
    Success("");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(body(0), "[INFO] [central] 启动\n");
    EXPECT_EQ(body(1), "[WARN] [central] w {\"error\":\"x\",\"roomNo\":\"1\"}\n");
    EXPECT_EQ(body(2), "[ERROR] [central]  \"v\"\n");
    EXPECT_EQ(body(3), "[SUCCESS] [central] \n");
    EXPECT_EQ(lines[0][4], '-');
    EXPECT_EQ(lines[0][10], ' ');
    EXPECT_EQ(lines[0][13], ':');
}

TEST_F(LoggerTest, DebugIsNeverWritten) {
    Debug("x");
    Debug("x", util::Json{{"a", 1}});
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(GetLevel(), INFO);
}

TEST(FormatData, EscapesAndFallsBack) {
    struct Case {
        util::Json in;
        std::string out;
    } cases[] = {
        {util::Json("<a&b>"), "\"\\u003ca\\u0026b\\u003e\""},
        {util::Json("x\u2028y\u2029"), "\"x\\u2028y\\u2029\""},
        {util::Json("中"), "\"中\""},
        {util::Json{{"b", 1}, {"a", 25.0}}, "{\"a\":25,\"b\":1}"},
        {util::Json{{"v", std::nan("")}}, "map[v:NaN]"},
        {util::Json{{"v", HUGE_VAL}}, "map[v:+Inf]"},
        // One bad byte is replaced; the rest of the line keeps its JSON form.
        {util::Json{{"name", std::string("a\xff")}, {"n", 1}}, "{\"n\":1,\"name\":\"a\uFFFD\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatData(c.in), c.out);
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

TEST(FormatData, CutsLongTexts) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(1 << 20, 'a'), std::string(256, 'a') + "…[cut, 1048576 bytes]"},
        // Never inside a character: 85 three-byte characters fill 255 bytes.
        {repeat("中", 100), repeat("中", 85) + "…[cut, 300 bytes]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatData(util::Json{{"username", c.in}}), "{\"username\":\"" + c.out + "\"}");
    }
    // Texts inside lists and maps too.
    std::string line = FormatData(util::Json{{"list", {std::string(5000, 'b')}}});
    EXPECT_LT(line.size(), 320u);
}


// Texts written directly must come out as the JSON encoder and FormatData write them; the plain
// path must refuse everything the encoder escapes or replaces.
TEST(PreparedText, MatchesTheEncoder) {
    const std::string cases[] = {
        "",
        "plain 101",
        "包间101",
        "quote \" and backslash \\",
        std::string("nul \0 inside", 12),
        "tab\tnewline\n\x1f",
        "\x7f",
        "<b>&amp;</b>",
        "line\xE2\x80\xA8sep\xE2\x80\xA9",
        "\xE2\x82\xAC euro",
        "bad \xff\xfe bytes",
        "surrogate \xED\xA0\x80",
        "past the range \xF4\x90\x80\x80",
        "overlong \xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF",
        "cut short \xE4\xB8",
        "four bytes \xF0\x9F\x98\x80",
        std::string(256, 'a'),
        std::string(257, 'a'),
        repeat("中", 100),
    };
    for (const auto& text : cases) {
        std::string json = "[";
        util::AppendJsonText(json, text);
        EXPECT_EQ(json, "[" + util::Dump(util::Json(text)));
        std::string logged = "{";
        AppendText(logged, text);
        EXPECT_EQ(logged, "{" + FormatData(util::Json(text))) << text;
    }
}

// Standard output as a packet socket while it lives: each write the logger makes is one packet,
// so the test sees how the lines were grouped into writes.
class StdoutWrites {
public:
    StdoutWrites() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) throw std::runtime_error("socketpair");
        reader_ = fds[0];
        const int big = 1 << 20;
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::setsockopt(reader_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
    }
    ~StdoutWrites() { restore(); }
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // The writes made so far, without waiting.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        std::string buf(1 << 17, '\0');
        for (;;) {
            ssize_t n = ::recv(reader_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
        return out;
    }
    StdoutWrites(const StdoutWrites&) = delete;
    StdoutWrites& operator=(const StdoutWrites&) = delete;

private:
    int reader_ = -1;
    int saved_ = -1;
};

// Gathered lines go out as few writes of whole lines, in order, at the end of the outermost scope;
// none is lost on an early exit, and a batch never passes PIPE_BUF bytes.
TEST(Gather, WritesWholeLinesTogetherAtTheEnd) {
    const std::string longText(PIPE_BUF + 100, 'L');
    const std::string mid(180, 'm');
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>& inside)> run;
        std::vector<std::vector<std::string>> writes;  // the messages of each write
    };
    StdoutWrites* out = nullptr;
    auto peek = [&](std::vector<std::string>& inside) {
        for (auto& w : out->Take()) inside.push_back(w);
    };
    std::vector<std::string> many;
    for (int i = 0; i < 40; i++) many.push_back(mid + std::to_string(i));
    Case cases[] = {
        {"no scope: one write per line",
         [](std::vector<std::string>&) {
             Info("a");
             Warn("b");
         },
         {{"a"}, {"b"}}},
        {"one scope",
         [&](std::vector<std::string>& inside) {
             Gather g;
             Info("a");
             Error("b", util::Json{{"k", 1}});
             Success("c");
             peek(inside);
         },
         {{"a", "b {\"k\":1}", "c"}}},
        {"nested scopes end at the outermost",
         [&](std::vector<std::string>& inside) {
             Gather outer;
             Info("a");
             {
                 Gather inner;
                 Info("b");
             }
             peek(inside);
             Info("c");
         },
         {{"a", "b", "c"}}},
        {"a throw still writes",
         [&](std::vector<std::string>& inside) {
             try {
                 Gather g;
                 Info("a");
                 Info("b");
                 peek(inside);
                 throw std::runtime_error("x");
             } catch (const std::exception&) {
             }
         },
         {{"a", "b"}}},
        {"a line past PIPE_BUF goes alone, in its place",
         [&](std::vector<std::string>&) {
             Gather g;
             Info("a");
             Info(longText);
             Info("b");
         },
         {{"a"}, {longText}, {"b"}}},
    };
    auto messages = [](const std::string& write) {
        std::vector<std::string> msgs;
        std::size_t from = 0;
        while (from < write.size()) {
            std::size_t end = write.find('\n', from);
            if (end == std::string::npos) end = write.size();
            const std::string line = write.substr(from, end - from);
            const auto at = line.find("[central] ");
            msgs.push_back(at == std::string::npos ? line : line.substr(at + 10));
            from = end + 1;
        }
        return msgs;
    };
    for (const auto& c : cases) {
        StdoutWrites writes;
        out = &writes;
        std::vector<std::string> inside;
        c.run(inside);
        std::vector<std::string> got = writes.Take();
        writes.restore();
        EXPECT_TRUE(inside.empty()) << c.name;
        std::vector<std::vector<std::string>> grouped;
        for (const auto& w : got) {
            EXPECT_EQ(w.back(), '\n') << c.name;
            grouped.push_back(messages(w));
        }
        EXPECT_EQ(grouped, c.writes) << c.name;
    }

    // Many lines: split into writes of at most PIPE_BUF bytes, each of whole lines, none lost.
    StdoutWrites writes;
    {
        Gather g;
        for (const auto& m : many) Info(m);
    }
    std::vector<std::string> got = writes.Take();
    writes.restore();
    EXPECT_GE(got.size(), 2u);
    std::vector<std::string> all;
    for (const auto& w : got) {
        EXPECT_LE(w.size(), static_cast<std::size_t>(PIPE_BUF));
        EXPECT_EQ(w.back(), '\n');
        for (auto& m : messages(w)) all.push_back(m);
    }
    EXPECT_EQ(all, many);
}

// A test sink still receives gathered lines one at a time.
TEST_F(LoggerTest, GatheredLinesReachASinkOneByOne) {
    {
        Gather g;
        Info("a");
        Warn("b", util::Json{{"x", "<"}});
        EXPECT_TRUE(lines.empty());
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body(0), "[INFO] [central] a\n");
    EXPECT_EQ(body(1), "[WARN] [central] b {\"x\":\"\\u003c\"}\n");
}

}  // namespace
}  // namespace velquon::logger
