#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velquon::logger {

enum Level { DEBUG = 0, INFO = 1, WARN = 2 };

// The threshold is fixed at INFO.
int GetLevel();

// Each writes one line to standard output: time, [LEVEL], [central], the message and, when given,
// the data as sorted-key JSON (or its plain text form when it cannot be encoded). Never throws and
// never waits for the reader: lines go through a bounded queue to one writer thread; while the
// reader lags past the bound, lines are dropped and counted, and one line tells the count once
// writing resumes.
void Debug(std::string_view msg);
void Debug(std::string_view msg, const util::Json& data);
void Info(std::string_view msg);
void Info(std::string_view msg, const util::Json& data);
void Warn(std::string_view msg);
void Warn(std::string_view msg, const util::Json& data);
void Error(std::string_view msg);
void Error(std::string_view msg, const util::Json& data);
void Success(std::string_view msg);
void Success(std::string_view msg, const util::Json& data);

// Extra values past the first are accepted and ignored, as the callers of the log expect.
template <typename... Rest>
void Info(std::string_view msg, const util::Json& data, const Rest&...) { Info(msg, data); }
template <typename... Rest>
void Warn(std::string_view msg, const util::Json& data, const Rest&...) { Warn(msg, data); }
template <typename... Rest>
void Error(std::string_view msg, const util::Json& data, const Rest&...) { Error(msg, data); }

// The data text of a line.
std::string FormatData(const util::Json& data);

// Lines on busy paths write their data from a text prepared without building JSON: dataText
// must be what FormatData gives for the data (AppendText and AppendData build it piece by piece).
void InfoPrepared(std::string_view msg, std::string_view dataText);
// Appends what FormatData gives for a text value, or for any value.
void AppendText(std::string& out, std::string_view text);
void AppendData(std::string& out, const util::Json& data);

// Writes the data of a prepared line, a map, into a reused buffer as FormatData writes it. Fields
// must come in ascending key order (FormatData sorts them); keys are the program's own plain texts.
class Fields {
public:
    explicit Fields(std::string& out);
    Fields& Text(std::string_view key, std::string_view value);
    Fields& Flag(std::string_view key, bool value);
    // Any value as FormatData writes it; a missing one (nullptr) as null.
    Fields& Value(std::string_view key, const util::Json* value);
    // A value already in its FormatData form.
    Fields& Formatted(std::string_view key, std::string_view value);
    // Closes the map; the text is the buffer's.
    const std::string& Done();

private:
    void key(std::string_view key);
    std::string& out_;
};

// While one lives, the lines this thread writes are kept and written together when the outermost
// one ends (each line whole, in order, with its own time): one write for the lines of a message
// handler instead of one per line. A batch never passes PIPE_BUF bytes, so lines of different
// threads still never mix. Only for short stretches that do not block: the lines show at its end.
class Gather {
public:
    Gather() noexcept;
    ~Gather();
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;
};

// Waits, at most the bound, until every line logged so far has been written to standard output;
// false when the bound passed first. For a process about to end without its exit handlers.
bool Flush(std::chrono::milliseconds bound = std::chrono::seconds(2));

// Redirects the lines (for tests); an empty function restores standard output.
void SetSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace velquon::logger
