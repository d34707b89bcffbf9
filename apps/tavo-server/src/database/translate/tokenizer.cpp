#include "database/translate/tokenizer.hpp"

#include <string>

namespace tavo::translate {
namespace {

constexpr std::string_view kAssignment = "use IS, OR, AND or explicit assignment";
constexpr std::string_view kOneStatement = "one statement per call";

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool starts_word(char c) { return is_letter(c) || c == '_' || c == '$' || c == '?' || c == '@' || is_high(c); }
bool continues_word(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$' || is_high(c); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    Result<std::vector<Token>> run() {
        while (at_ < text_.size()) {
            if (auto refused = step()) return Err{std::string(*refused)};
        }
        if (!tokens_.empty() && tokens_.back() == ";") tokens_.pop_back();
        if (tokens_.empty() || depth_ != 0) return Err{std::string("provide one balanced statement")};
        return std::move(tokens_);
    }

private:
    using Refusal = std::optional<std::string_view>;

    char peek(std::size_t ahead) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    bool has(std::size_t count) const { return text_.size() - at_ >= count; }

    Refusal add(std::size_t length) {
        if (!tokens_.empty() && tokens_.back() == ";") return kOneStatement;
        if (tokens_.size() >= kMaxTokens) return "split statement: over one million tokens";
        tokens_.push_back(text_.substr(at_, length));
        at_ += length;
        return std::nullopt;
    }

    void skip_line() {
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r')
            ++at_;
    }

    Refusal step() {
        const char c = text_[at_];
        if (is_space(c)) {
            ++at_;
            return std::nullopt;
        }
        if (c == '#') {
            skip_line();
            return std::nullopt;
        }
        if (c == '-' && peek(1) == '-') {
            if (has(3) && !is_space(peek(2))) return "separate subtraction signs with spaces";
            skip_line();
            return std::nullopt;
        }
        if (c == '/' && peek(1) == '*') return comment();
        if (c == '\'' || c == '"' || c == '`') return quoted(c);
        if (c == '(') {
            if (++depth_ > kMaxDepth) return "reduce nesting";
            return add(1);
        }
        if (c == ')') {
            if (depth_ == 0) return "unmatched parenthesis";
            --depth_;
            return add(1);
        }
        if (c == ';') {
            if (depth_ > 0) return kOneStatement;
            return add(1);
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number();
        if (c == ':' && peek(1) == '=') return kAssignment;
        if (starts_word(c) || c == ':') {
            std::size_t end = at_ + 1;
            while (end < text_.size() && continues_word(text_[end]))
                ++end;
            return add(end - at_);
        }
        return op();
    }

    Refusal comment() {
        if (peek(2) == '!') return "expand version comments first";
        const auto end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) return "close the comment";
        at_ = end + 2;
        return std::nullopt;
    }

    Refusal quoted(char quote) {
        std::size_t i = at_ + 1;
        for (;;) {
            if (i >= text_.size()) return "close the quoted value";
            const char c = text_[i];
            if (c == '\\' && quote != '`') {
                if (i + 1 >= text_.size()) return "unsupported MySQL string escape; bind a value";
                const char escaped = text_[i + 1];
                if (escaped == '0') return "NUL escape is not supported";
                if (std::string_view("\"%'\\_nrt").find(escaped) == std::string_view::npos) {
                    return "unsupported MySQL string escape; bind a value";
                }
                i += 2;
            } else if (c == quote) {
                if (i + 1 < text_.size() && text_[i + 1] == quote) {
                    i += 2;
                } else {
                    return add(i + 1 - at_);
                }
            } else {
                ++i;
            }
        }
    }

    Refusal number() {
        std::size_t end = at_;
        while (end < text_.size() && (is_digit(text_[end]) || text_[end] == '.'))
            ++end;
        if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
            std::size_t digits = end + 1;
            if (digits < text_.size() && (text_[digits] == '+' || text_[digits] == '-')) ++digits;
            if (digits < text_.size() && is_digit(text_[digits])) {
                end = digits;
                while (end < text_.size() && is_digit(text_[end]))
                    ++end;
            }
        }
        // Letters straight after a number stay in its token: SQLite then reads
        // 0x1F as the hex number it is and refuses 1abc, where split tokens
        // would turn the letters into a column alias.
        while (end < text_.size() && continues_word(text_[end]))
            ++end;
        return add(end - at_);
    }

    Refusal op() {
        // MySQL has no use for "[", while SQLite reads "[" to "]" as one name,
        // which could hide quotes from it and so cut the statement elsewhere.
        if (text_[at_] == '[') return "use backquotes around names";
        if (has(3)) {
            const auto three = text_.substr(at_, 3);
            if (three == "<=>") return kAssignment;
            if (three == "->>") return add(3);
        }
        if (has(2)) {
            const auto two = text_.substr(at_, 2);
            for (std::string_view pair : {"->", "<=", ">=", "!=", "<>", "<<", ">>"}) {
                if (two == pair) return add(2);
            }
            if (two == "||" || two == "&&") return kAssignment;
        }
        return add(1);
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    std::vector<Token> tokens_;
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text) { return Scanner(text).run(); }

bool same_word(Token token, std::string_view word) {
    if (token.size() != word.size()) return false;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (upper(token[i]) != upper(word[i])) return false;
    }
    return true;
}

bool words_at(Tokens tokens, std::size_t at, Words words) {
    if (at > tokens.size() || tokens.size() - at < words.size()) return false;
    for (auto word : words) {
        if (!same_word(tokens[at++], word)) return false;
    }
    return true;
}

Result<std::size_t> closing_paren(Tokens tokens, std::size_t at) {
    if (at >= tokens.size() || tokens[at] != "(") return Err{std::string("expected parenthesized list")};
    std::size_t depth = 0;
    for (std::size_t i = at; i < tokens.size(); ++i) {
        if (tokens[i] == "(") {
            ++depth;
        } else if (tokens[i] == ")" && --depth == 0) {
            return i;
        }
    }
    return Err{std::string("unclosed list")};
}

Result<std::vector<Tokens>> split_list(Tokens tokens) {
    std::vector<Tokens> runs;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= tokens.size(); ++i) {
        if (i < tokens.size() && tokens[i] == "(") {
            auto close = closing_paren(tokens, i);
            if (!close) return Err{std::move(close).error()};
            i = *close;
        } else if (i == tokens.size() || tokens[i] == ",") {
            if (i == start) return Err{std::string("empty list item")};
            runs.push_back(tokens.subspan(start, i - start));
            start = i + 1;
        }
    }
    return runs;
}

Result<std::optional<std::size_t>> find_words(Tokens tokens, Words words) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (words_at(tokens, i, words)) return std::optional<std::size_t>(i);
        if (tokens[i] == "(") {
            auto close = closing_paren(tokens, i);
            if (!close) return Err{std::move(close).error()};
            i = *close;
        }
    }
    return std::optional<std::size_t>();
}

std::string join(Tokens tokens) {
    std::string text;
    for (auto token : tokens) {
        if (!text.empty()) text += ' ';
        text += token;
    }
    return text;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = upper(c);
    return out;
}

bool is_quoted_literal(Token token) { return !token.empty() && (token[0] == '\'' || token[0] == '"'); }

bool is_parameter(Token token) {
    return !token.empty() && std::string_view("?:@$").find(token[0]) != std::string_view::npos;
}

}  // namespace tavo::translate
