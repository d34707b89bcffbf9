#include "database/dump/splitter.hpp"

namespace tavo::dump {

using norv_net::Err;
namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool in_head(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\t' ||
           c == '_' || c == '`';
}

}  // namespace

std::string statement_head(std::string_view text) {
    std::string head;
    for (std::size_t i = 0; i < text.size() && i < 64 && in_head(text[i]); ++i)
        head += text[i] == '\t' ? ' ' : text[i];
    return head;
}

db::DbFailure Splitter::failure(std::string_view message) const {
    return db::dump_error(line_, statement_, db::DbFailure(std::string(message)));
}

// White space before a statement is dropped, so an empty `statement_` means that none has begun,
// and the first byte kept fixes the line given to the sink.
db::DbResult<void> Splitter::keep(char c) {
    if (statement_.empty()) {
        if (is_space(c)) return {};
        statement_line_ = line_;
    }
    if (statement_.size() >= kStatementBytes) return Err{failure("over 8 MiB per statement")};
    statement_ += c;
    return {};
}

db::DbResult<void> Splitter::comment() {
    ++comments_;
    if (statement_.empty() || statement_.back() == ' ') return {};
    return keep(' ');
}

db::DbResult<void> Splitter::emit(const Sink& sink) {
    if (statement_.empty()) return {};
    // The sink gets a view of `statement_`, which is cleared right after, so it must copy what it
    // wants to keep. The second semicolon of ";;" never gets here.
    auto done = sink(statement_line_, statement_);
    statement_.clear();
    return done;
}

db::DbResult<void> Splitter::step(char c, const Sink& sink) {
    if (c == '\0') return Err{failure("NUL byte in dump")};
    if (mode_ == Mode::plain) {
        if (dashes_ == 2) {
            dashes_ = 0;
            // The byte after "--" decides: with white space it is a comment, while "5--3" is
            // refused.
            if (!is_space(c)) return Err{failure("separate subtraction signs")};
            // The byte still goes through the switch below, so a newline right after "--" ends the
            // comment at once.
            mode_ = Mode::line_comment;
            if (auto done = comment(); !done) return done;
        } else if (dashes_ == 1) {
            dashes_ = 0;
            if (c == '-') {
                dashes_ = 2;
                return {};
            }
            // The dash held back turned out to be an ordinary one. It goes in first, then `c` is
            // handled below as usual, so that in "a-'b'" the quote still opens.
            if (auto done = keep('-'); !done) return done;
        } else if (slash_) {
            slash_ = false;
            if (c == '*') {
                mode_ = Mode::block_comment;
                star_ = false;
                return comment();
            }
            if (auto done = keep('/'); !done) return done;
        }
    }
    if (c == '\n') ++line_;
    switch (mode_) {
        case Mode::line_comment:
            if (c == '\n') mode_ = Mode::plain;
            return {};
        case Mode::block_comment:
            if (star_ && c == '/') mode_ = Mode::plain;
            star_ = c == '*';
            return {};
        case Mode::quote:
            // A backslash hides the next byte in single and double quotes, but not in backquotes.
            // A doubled quote needs no case of its own: 'it''s' closes and opens again with both
            // bytes kept.
            if (escape_)
                escape_ = false;
            else if (c == '\\' && quote_ != '`')
                escape_ = true;
            else if (c == quote_)
                mode_ = Mode::plain;
            return keep(c);
        case Mode::plain:
            break;
    }
    switch (c) {
        case '\'':
        case '"':
        case '`':
            mode_ = Mode::quote;
            quote_ = c;
            return keep(c);
        case '#':
            mode_ = Mode::line_comment;
            return comment();
        case '-':
            dashes_ = 1;
            return {};
        case '/':
            slash_ = true;
            return {};
        case ';':
            return emit(sink);
        default:
            return keep(c);
    }
}

db::DbResult<void> Splitter::feed(std::string_view bytes, const Sink& sink) {
    for (char c : bytes)
        if (auto done = step(c, sink); !done) return done;
    return {};
}

db::DbResult<void> Splitter::finish(const Sink& sink) {
    // A line comment may end with the file; an open quote or block comment means that the text was
    // cut off.
    if (mode_ == Mode::quote || mode_ == Mode::block_comment) return Err{failure("unfinished quotation or comment")};
    // "--" at the very end is a comment, as the statement tokenizer reads it.
    if (dashes_ == 2) {
        if (auto done = comment(); !done) return done;
    } else if (dashes_ == 1) {
        if (auto done = keep('-'); !done) return done;
    } else if (slash_) {
        if (auto done = keep('/'); !done) return done;
    }
    dashes_ = 0;
    slash_ = false;
    return emit(sink);
}

}  // namespace tavo::dump

namespace tavo::db {

DbFailure dump_error(std::uint64_t line, std::string_view statement, const DbFailure& message) {
    std::string head = dump::statement_head(statement);
    while (!head.empty() && head.back() == ' ')
        head.pop_back();
    std::size_t lead = head.find_first_not_of(' ');
    head.erase(0, lead == std::string::npos ? head.size() : lead);
    const std::string where = "line " + std::to_string(line) + " [" + head + "]";
    if (message.text.starts_with("database corrupt:") || message.text.starts_with("database commit "))
        return DbFailure(message.kind, message.text + "; " + where);
    return DbFailure(message.kind, where + ": " + message.text);
}

}  // namespace tavo::db
