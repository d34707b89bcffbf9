#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "database/sqlite/error_text.hpp"

namespace tavo::dump {

// A statement of a dump may hold this many bytes.
inline constexpr std::size_t kStatementBytes = 8'388'608;

// The leading run of ASCII letters, digits, blanks, tabs (as blanks),
// underscores and backquotes of a statement, at most 64 characters; the caller trims it.
std::string statement_head(std::string_view text);

// Cuts the bytes of a dump into statements at the semicolons outside quotes
// and comments, with the comments taken out, fed in chunks of any size: the
// statements come out the same however the bytes were cut.
class Splitter {
public:
    // Takes one statement and the line its first byte stands on.
    using Sink = std::function<db::DbResult<void>(std::uint64_t line, std::string_view statement)>;

    db::DbResult<void> feed(std::string_view bytes, const Sink& sink);
    // The end of the dump: hands on what is left after the last semicolon.
    db::DbResult<void> finish(const Sink& sink);
    // Comments taken out so far.
    std::uint64_t comments() const { return comments_; }

private:
    enum class Mode { plain, quote, line_comment, block_comment };

    db::DbResult<void> step(char c, const Sink& sink);
    db::DbResult<void> keep(char c);
    db::DbResult<void> comment();
    db::DbResult<void> emit(const Sink& sink);
    db::DbFailure failure(std::string_view message) const;

    Mode mode_ = Mode::plain;
    char quote_ = 0;
    bool escape_ = false;
    // "-" or "--" seen, waiting for the byte after it.
    int dashes_ = 0;
    bool slash_ = false;
    bool star_ = false;
    std::string statement_;
    std::uint64_t line_ = 1;
    std::uint64_t statement_line_ = 0;
    std::uint64_t comments_ = 0;
};

}  // namespace tavo::dump

namespace tavo::db {

// The message with the statement's line and head: the message first when it
// begins "database corrupt:" or "database commit ", so that its kind reads the same.
DbFailure dump_error(std::uint64_t line, std::string_view statement, const DbFailure& message);

}  // namespace tavo::db
