#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "support/wait.h"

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
    // The writes made of every line logged so far.
    std::vector<std::string> Take() {
        EXPECT_TRUE(Flush());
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

// Gathered lines go out together, in order, at the end of the outermost scope; none is lost on an
// early exit. Every write holds whole lines and passes PIPE_BUF bytes only for a longer line alone.
TEST(Gather, WritesWholeLinesTogetherAtTheEnd) {
    const std::string longText(PIPE_BUF + 100, 'L');
    const std::string mid(180, 'm');
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>& inside)> run;
        std::vector<std::string> lines;  // the messages written, in order
    };
    StdoutWrites* out = nullptr;
    auto peek = [&](std::vector<std::string>& inside) {
        for (auto& w : out->Take()) inside.push_back(w);
    };
    std::vector<std::string> many;
    for (int i = 0; i < 40; i++) many.push_back(mid + std::to_string(i));
    Case cases[] = {
        {"no scope",
         [](std::vector<std::string>&) {
             Info("a");
             Warn("b");
         },
         {"a", "b"}},
        {"one scope",
         [&](std::vector<std::string>& inside) {
             Gather g;
             Info("a");
             Error("b", util::Json{{"k", 1}});
             Success("c");
             peek(inside);
         },
         {"a", "b {\"k\":1}", "c"}},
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
         {"a", "b", "c"}},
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
         {"a", "b"}},
        {"a line past PIPE_BUF goes alone, in its place",
         [&](std::vector<std::string>&) {
             Gather g;
             Info("a");
             Info(longText);
             Info("b");
         },
         {"a", longText, "b"}},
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
        // The writer may join lines queued together into one write, and never splits one.
        std::vector<std::string> all;
        for (const auto& w : got) {
            EXPECT_EQ(w.back(), '\n') << c.name;
            for (auto& m : messages(w)) all.push_back(m);
            if (w.size() > PIPE_BUF) {
                EXPECT_EQ(messages(w), std::vector<std::string>{longText}) << c.name;
            }
        }
        EXPECT_EQ(all, c.lines) << c.name;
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

// Standard output as a pipe of one page that is already full and that nobody reads.
class StalledStdout {
public:
    StalledStdout() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
        const int flags = ::fcntl(fds_[1], F_GETFL);
        ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string fill(4096, '.');
        while (::write(fds_[1], fill.data(), fill.size()) > 0) filled_ += fill.size();
        ::fcntl(fds_[1], F_SETFL, flags);
        Flush();
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds_[1], STDOUT_FILENO);
    }
    ~StalledStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(fds_[1]);
        ::close(fds_[0]);
    }
    StalledStdout(const StalledStdout&) = delete;
    StalledStdout& operator=(const StalledStdout&) = delete;

    // The reader comes back: what was written after the filling, read until the text arrives.
    std::string ReadUntil(const std::string& text) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + velquon::testing::kWaitBound;
        char buf[65536];
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds_[0], POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(fds_[0], buf, sizeof buf);
            if (n <= 0) continue;
            std::size_t skip = std::min(filled_, static_cast<std::size_t>(n));
            filled_ -= skip;
            got.append(buf + skip, static_cast<std::size_t>(n) - skip);
        }
        return got;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::size_t filled_ = 0;
};

// A reader that stalls never holds up the threads that log: past the queue's bound lines are
// dropped, and once the reader is back one line tells how many, after the lines kept before it.
TEST(Output, AStalledReaderCostsLinesNotTheLoggingThreads) {
    constexpr int kLines = 50000;
    const std::string payload(100, 'p');
    StalledStdout out;
    std::atomic<bool> done{false};
    std::thread logging([&] {
        for (int i = 0; i < kLines; i++) Info("line " + std::to_string(i), util::Json{{"p", payload}});
        done = true;
    });
    const bool returned = velquon::testing::WaitUntil([&] { return done.load(); });
    EXPECT_TRUE(returned) << "a write to the stalled output held the logging thread";
    EXPECT_FALSE(Flush(std::chrono::milliseconds(50)));

    std::string text = out.ReadUntil("已丢弃日志");
    logging.join();
    Info("after");
    text += out.ReadUntil("after");
    std::vector<int> kept;
    std::vector<std::string> notices;
    std::vector<std::string> rest;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        ASSERT_NE(end, std::string::npos) << "a partial line";
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        const auto at = line.find("[central] ");
        ASSERT_NE(at, std::string::npos) << line;
        const std::string msg = line.substr(at + 10);
        if (msg.rfind("line ", 0) == 0) {
            EXPECT_TRUE(notices.empty()) << "a kept line after the notice";
            kept.push_back(std::stoi(msg.substr(5)));
        } else if (msg.rfind("日志输出受阻，已丢弃日志 ", 0) == 0) {
            EXPECT_EQ(line.substr(19, 8), " [WARN] ");
            notices.push_back(msg);
        } else {
            rest.push_back(msg);
        }
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), static_cast<std::size_t>(kLines));
    for (std::size_t i = 1; i < kept.size(); i++) EXPECT_EQ(kept[i], kept[i - 1] + 1);
    EXPECT_EQ(notices[0],
              "日志输出受阻，已丢弃日志 {\"count\":" + std::to_string(kLines - kept.size()) + "}");
    EXPECT_EQ(rest, std::vector<std::string>{"after"});
}

// A sink takes over from standard output only once the lines queued for it are written, so the
// lines of both keep the order in which they were logged.
TEST(Output, LinesKeepTheirOrderAcrossASink) {
    StdoutWrites out;
    for (int i = 0; i < 200; i++) Info("before " + std::to_string(i));
    std::vector<std::string> sunk;
    std::size_t writtenFirst = 0;
    SetSinkForTest([&](std::string_view line) {
        if (sunk.empty()) {
            for (const auto& w : out.Take())
                writtenFirst += static_cast<std::size_t>(std::count(w.begin(), w.end(), '\n'));
        }
        sunk.emplace_back(line.substr(line.find("[central] ") + 10));
    });
    Info("during");
    SetSinkForTest(nullptr);
    Info("after");
    std::size_t after = 0;
    for (const auto& w : out.Take()) after += w.find("after") != std::string::npos;
    EXPECT_EQ(writtenFirst, 200u);
    EXPECT_EQ(sunk, std::vector<std::string>{"during\n"});
    EXPECT_EQ(after, 1u);
}

// Whatever a process logged is written before it ends, through its exit handlers or, where it ends
// without them, a flush; a child made by fork writes its own lines, not its parent's.
TEST(Output, LinesAreWrittenBeforeTheProcessEnds) {
    // TSan refuses a thread in a child forked from a process with threads; LSan, unable to stop the
    // parent's threads it still lists there, reports false leaks.
    if (velquon::testing::kSanitized)
        GTEST_SKIP() << "the sanitizers do not follow a fork of a process with threads";
    struct Case {
        const char* name;
        void (*end)();
    } cases[] = {
        {"exit", [] { std::exit(0); }},
        {"flush, then _Exit",
         [] {
             Flush();
             std::_Exit(0);
         }},
    };
    constexpr int kLines = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        Info("parent's line");  // queued in the parent, never the child's to write
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            for (int i = 0; i < kLines; i++) Info("child " + std::to_string(i));
            c.end();
        }
        ::close(fds[1]);
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        int next = 0;
        for (std::size_t from = 0; from < text.size();) {
            std::size_t end = text.find('\n', from);
            ASSERT_NE(end, std::string::npos);
            std::string line = text.substr(from, end - from);
            from = end + 1;
            EXPECT_EQ(line.substr(line.find("[central] ") + 10), "child " + std::to_string(next)) << line;
            next++;
        }
        EXPECT_EQ(next, kLines);
    }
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
