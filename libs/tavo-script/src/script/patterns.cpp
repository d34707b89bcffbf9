/*
 * A backtracking matcher for Lua patterns and the four string functions built on it. find, match,
 * gmatch and gsub each choose the start positions and call Matcher::match_at for each; it returns
 * the end of the match and leaves the captures in the Matcher, to be pushed before the next
 * attempt overwrites them. Subject and pattern are borrowed from Lua strings, which must stay
 * reachable while a Matcher uses them. A malformed pattern raises a Lua error only when matching
 * gets to the bad part.
 */
#include "script/patterns.hpp"

#include "script/lib.hpp"
#include "script/turn_clock.hpp"

#include <lua.hpp>

#include <cctype>
#include <climits>
#include <cstring>

namespace tavo::script {

namespace {

constexpr int kMaxCaptures = 32;
// Nested attempts before a pattern is refused; the C stack stays small.
constexpr int kMaxDepth = 200;
// Both marks share the field that holds a capture's length. Real lengths are never negative, so
// the two cannot be mistaken for one.
constexpr std::ptrdiff_t kOpen = -1;
constexpr std::ptrdiff_t kPosition = -2;
constexpr char kSpecials[] = "^$*+?.([%-";

// The lower-case letter picks the class and an upper-case one inverts it, so %D takes whatever %d
// refuses. Any other character after '%' stands for itself, as in "%.".
bool in_class(unsigned char c, unsigned char cls) {
    bool yes;
    switch (std::tolower(cls)) {
    case 'a': yes = std::isalpha(c); break;
    case 'c': yes = std::iscntrl(c); break;
    case 'd': yes = std::isdigit(c); break;
    case 'g': yes = std::isgraph(c); break;
    case 'l': yes = std::islower(c); break;
    case 'p': yes = std::ispunct(c); break;
    case 's': yes = std::isspace(c); break;
    case 'u': yes = std::isupper(c); break;
    case 'w': yes = std::isalnum(c); break;
    case 'x': yes = std::isxdigit(c); break;
    case 'z': yes = c == 0; break;  // 5.1's class, which 5.4 still reads
    default: return cls == c;
    }
    return std::isupper(cls) ? !yes : yes;
}

// One search of a pattern over a subject, with its captures.
class Matcher {
public:
    Matcher(lua_State* L, std::string_view subject, std::string_view pattern)
        : L_(L), steps_(L), begin_(subject.data()), end_(subject.data() + subject.size()), pend_(pattern.data() + pattern.size()) {}

    // The end of a match of the pattern from `p` on at `s`, or null.
    const char* match_at(const char* s, const char* p) {
        // A failed or abandoned attempt may leave either counter changed, so both start afresh for
        // each start position.
        level_ = 0;
        depth_ = kMaxDepth;
        return match(s, p);
    }

    const char* begin() const { return begin_; }
    const char* end() const { return end_; }

    // Pushes capture i, or the whole match [s, e) when there are no captures and i is 0.
    void push_capture(int i, const char* s, const char* e) {
        // With no captures, index 0 stands for the whole match, which is why "%1" works in a
        // replacement for a pattern without parentheses. Any other index past the last capture is
        // an error.
        if (i >= level_) {
            if (i != 0) luaL_error(L_, "invalid capture index %%%d", i + 1);
            lua_pushlstring(L_, s, static_cast<std::size_t>(e - s));
            return;
        }
        if (captures_[i].len == kOpen) luaL_error(L_, "unfinished capture");
        if (captures_[i].len == kPosition)
            lua_pushinteger(L_, captures_[i].init - begin_ + 1);
        else
            lua_pushlstring(L_, captures_[i].init, static_cast<std::size_t>(captures_[i].len));
    }

    // Pushes every capture (or the whole match when `s` is given and there
    // are none); returns how many.
    int push_captures(const char* s, const char* e) {
        // find passes null for `s` because it has already pushed the positions; without captures
        // it then adds nothing, where match would add the whole text.
        int count = (level_ == 0 && s != nullptr) ? 1 : level_;
        luaL_checkstack(L_, count, "too many captures");
        for (int i = 0; i < count; ++i) push_capture(i, s, e);
        return count;
    }

private:
    struct Capture {
        const char* init;
        std::ptrdiff_t len;
    };

    // The end of the pattern item at p (a character, a class, a set).
    const char* item_end(const char* p) {
        // Only finds where the item stops, without testing any character; a quantifier, if there
        // is one, is the character at the returned position.
        char c = *p++;
        if (c == '%') {
            if (p == pend_) luaL_error(L_, "malformed pattern (ends with '%%')");
            return p + 1;
        }
        if (c == '[') {
            if (p < pend_ && *p == '^') ++p;
            // The first character of a set is itself, even ']'.
            do {
                if (p == pend_) luaL_error(L_, "malformed pattern (missing ']')");
                char d = *p++;
                if (d == '%') {
                    // An escape takes two characters, so "%]" does not close the set.
                    if (p == pend_) luaL_error(L_, "malformed pattern (missing ']')");
                    ++p;
                }
            } while (p == pend_ || *p != ']');
            return p + 1;
        }
        return p;
    }

    // Whether c is in the set [first, close) whose '[' precedes first.
    static bool in_set(unsigned char c, const char* p, const char* close) {
        bool negated = false;
        if (*p == '^') {
            negated = true;
            ++p;
        }
        while (p < close) {
            // Escapes are tested before ranges, so "%a-z" is the class %a, then a plain '-', then
            // 'z'. A '-' with nothing after it, as in "a-", is plain too.
            if (*p == '%' && p + 1 < close) {
                if (in_class(c, static_cast<unsigned char>(p[1]))) return !negated;
                p += 2;
            } else if (p + 2 < close && p[1] == '-') {
                if (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2])) return !negated;
                p += 3;
            } else {
                if (static_cast<unsigned char>(*p) == c) return !negated;
                ++p;
            }
        }
        return negated;
    }

    // Tests one subject character against one item and moves nothing. At the end of the subject it
    // fails even for '.', which is what stops the repetition loops.
    bool single(const char* s, const char* p, const char* ep) const {
        if (s >= end_) return false;
        auto c = static_cast<unsigned char>(*s);
        switch (*p) {
        case '.': return true;
        case '%': return in_class(c, static_cast<unsigned char>(p[1]));
        case '[': return in_set(c, p + 1, ep - 1);
        default: return static_cast<unsigned char>(*p) == c;
        }
    }

    const char* match(const char* s, const char* p) {
        // The budget counts calls that are open at once, not calls in total: 200 may be nested,
        // and the next raises the error. It is given back on return, but an error jumps out
        // without restoring it.
        if (depth_-- == 0) luaL_error(L_, "pattern too complex");
        s = match_here(s, p);
        ++depth_;
        return s;
    }

    // Walks the pattern in a loop and recurses only where a failure must be undone: at captures
    // and at quantifiers. Plain items just advance `s` and `p`, so a long literal pattern costs no
    // depth. step() is called for each item, and again in the loops of longest and balanced, which
    // walk the subject without coming back here.
    const char* match_here(const char* s, const char* p) {
        while (true) {
            steps_.step();
            if (p == pend_) return s;
            switch (*p) {
            case '(':
                // "()" records a position; its closing parenthesis is skipped here, so
                // close_capture never sees it.
                if (p + 1 < pend_ && p[1] == ')') return open_capture(s, p + 2, kPosition);
                return open_capture(s, p + 1, kOpen);
            case ')':
                return close_capture(s, p + 1);
            case '$':
                // Only a final '$' is an anchor; elsewhere it is matched as a character.
                if (p + 1 == pend_) return s == end_ ? s : nullptr;
                break;
            case '%':
                // A lone '%' at the end goes on to item_end, which raises the error for it.
                if (p + 1 == pend_) break;
                if (p[1] == 'b') {
                    s = balanced(s, p + 2);
                    if (s == nullptr) return nullptr;
                    // balanced has checked that both delimiters exist, so skipping "%bxy" cannot
                    // pass the end of the pattern.
                    p += 4;
                    continue;
                }
                if (p[1] == 'f') {
                    p += 2;
                    if (p == pend_ || *p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
                    const char* ep = item_end(p);
                    auto before = static_cast<unsigned char>(s == begin_ ? '\0' : s[-1]);
                    auto here = static_cast<unsigned char>(s < end_ ? *s : '\0');
                    // The frontier consumes nothing: the character before must be outside the set
                    // and the one here inside it. Both ends of the subject count as a zero byte,
                    // so "%f[%w]" matches before the first letter of "ab" and "%f[%W]" after the
                    // last.
                    if (in_set(before, p + 1, ep - 1) || !in_set(here, p + 1, ep - 1)) return nullptr;
                    p = ep;
                    continue;
                }
                if (std::isdigit(static_cast<unsigned char>(p[1]))) {
                    s = same_as_capture(s, p[1]);
                    if (s == nullptr) return nullptr;
                    p += 2;
                    continue;
                }
                break;
            default:
                break;
            }
            const char* ep = item_end(p);
            char quantifier = ep < pend_ ? *ep : '\0';
            if (!single(s, p, ep)) {
                // These three accept zero repetitions, so the item is dropped and the rest is
                // tried at the same place.
                if (quantifier == '*' || quantifier == '?' || quantifier == '-') {
                    p = ep + 1;
                    continue;
                }
                return nullptr;
            }
            switch (quantifier) {
            case '?': {
                // Taking the character is tried first; if the rest then fails, the loop goes on as
                // if the item were absent.
                if (const char* r = match(s + 1, ep + 1)) return r;
                p = ep + 1;
                continue;
            }
            case '+': return longest(s + 1, p, ep);
            case '*': return longest(s, p, ep);
            case '-': return shortest(s, p, ep);
            default:
                ++s;
                p = ep;
                continue;
            }
        }
    }

    // As many repetitions as match, then fewer until the rest matches.
    const char* longest(const char* s, const char* p, const char* ep) {
        std::ptrdiff_t count = 0;
        while (single(s + count, p, ep)) {
            steps_.step();
            ++count;
        }
        // Gives back one repetition at a time. For "a+ab" on "aaab", one 'a' is already taken and
        // count reaches 2; "ab" fails at offset 3, then matches at offset 2 with count 1. Count 0
        // is still tried, since '*' allows none and '+' has had its one.
        for (; count >= 0; --count)
            if (const char* r = match(s + count, ep + 1)) return r;
        return nullptr;
    }

    // As few repetitions as let the rest match.
    const char* shortest(const char* s, const char* p, const char* ep) {
        while (true) {
            if (const char* r = match(s, ep + 1)) return r;
            if (!single(s, p, ep)) return nullptr;
            ++s;
        }
    }

    const char* open_capture(const char* s, const char* p, std::ptrdiff_t what) {
        if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
        captures_[level_] = {s, what};
        ++level_;
        const char* r = match(s, p);
        // The slot is given up when the rest fails, so another branch can number its captures from
        // the same level.
        if (r == nullptr) --level_;
        return r;
    }

    const char* close_capture(const char* s, const char* p) {
        // Closes the innermost capture still open, so nested parentheses pair up correctly: in
        // "((a)b)" the first ')' ends capture 2 and the second ends capture 1.
        int open = level_ - 1;
        while (open >= 0 && captures_[open].len != kOpen) --open;
        if (open < 0) luaL_error(L_, "invalid pattern capture");
        captures_[open].len = s - captures_[open].init;
        const char* r = match(s, p);
        // Marked open again on failure, because backtracking may reach this ')' later with a
        // different end.
        if (r == nullptr) captures_[open].len = kOpen;
        return r;
    }

    // %bxy: x, then everything up to the y that balances it.
    const char* balanced(const char* s, const char* p) {
        if (p + 1 >= pend_) luaL_error(L_, "malformed pattern (missing arguments to '%%b')");
        if (s >= end_ || *s != p[0]) return nullptr;
        int open = 1;
        while (++s < end_) {
            steps_.step();
            // The closing character is tested first, so with equal delimiters, as in "%b||", the
            // second one ends the match instead of nesting deeper.
            if (*s == p[1]) {
                if (--open == 0) return s + 1;
            } else if (*s == p[0]) {
                ++open;
            }
        }
        return nullptr;
    }

    // %1 to %9: the text of that capture again.
    const char* same_as_capture(const char* s, char digit) {
        int i = digit - '1';
        if (i < 0 || i >= level_ || captures_[i].len == kOpen) luaL_error(L_, "invalid capture index %%%d", i + 1);
        std::ptrdiff_t len = captures_[i].len;
        // A position capture has a negative length and so never matches here. The remaining length
        // is checked before memcmp, which would otherwise read past the subject.
        if (len < 0 || end_ - s < len || std::memcmp(captures_[i].init, s, static_cast<std::size_t>(len)) != 0)
            return nullptr;
        return s + len;
    }

    lua_State* L_;
    TurnSteps steps_;
    const char* begin_;
    const char* end_;
    const char* pend_;
    int level_ = 0;
    int depth_ = kMaxDepth;
    Capture captures_[kMaxCaptures];
};

std::string_view check_text(lua_State* L, int index) {
    std::size_t size = 0;
    const char* text = luaL_checklstring(L, index, &size);
    return {text, size};
}

// A 1-based start position, negative from the end, as 5.4 reads it.
std::size_t start_position(lua_Integer pos, std::size_t size) {
    if (pos > 0) return static_cast<std::size_t>(pos);
    if (pos == 0) return 1;
    if (pos < -static_cast<lua_Integer>(size)) return 1;
    // The unsigned sum wraps round to the right place: for size 5 and pos -2 it gives 4, the
    // second character from the end.
    return size + static_cast<std::size_t>(pos) + 1;
}

bool has_specials(std::string_view pattern) {
    // strchr also finds the terminator of kSpecials, so zero bytes are excluded or they would
    // count as special.
    for (char c : pattern)
        if (c != '\0' && std::strchr(kSpecials, c) != nullptr) return true;
    return false;
}

int find_or_match(lua_State* L, bool find) {
    std::string_view subject = check_text(L, 1);
    std::string_view pattern = check_text(L, 2);
    std::size_t init = start_position(luaL_optinteger(L, 3, 1), subject.size());
    // size + 1 is still allowed, because an empty match can sit just after the last character.
    if (init > subject.size() + 1) {
        lua_pushnil(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || !has_specials(pattern))) {
        std::size_t at = subject.find(pattern, init - 1);
        if (at == std::string_view::npos) {
            lua_pushnil(L);
            return 1;
        }
        lua_pushinteger(L, static_cast<lua_Integer>(at + 1));
        // The end is inclusive, so an empty pattern found at the start gives 1 and 0.
        lua_pushinteger(L, static_cast<lua_Integer>(at + pattern.size()));
        return 2;
    }
    // '^' is handled here and removed; the Matcher itself would compare it as an ordinary
    // character.
    bool anchored = !pattern.empty() && pattern[0] == '^';
    if (anchored) pattern.remove_prefix(1);
    Matcher m(L, subject, pattern);
    const char* s = subject.data() + init - 1;
    do {
        if (const char* e = m.match_at(s, pattern.data())) {
            if (!find) return m.push_captures(s, e);
            lua_pushinteger(L, s - subject.data() + 1);
            lua_pushinteger(L, e - subject.data());
            return m.push_captures(nullptr, nullptr) + 2;
        }
    } while (s++ < m.end() && !anchored);
    lua_pushnil(L);
    return 1;
}

int find(lua_State* L) { return find_or_match(L, true); }
int match(lua_State* L) { return find_or_match(L, false); }

// Upvalues: the subject, the pattern, and the next position and last match's end as offsets (-1: none).
int gmatch_next(lua_State* L) {
    std::size_t subject_size = 0, pattern_size = 0;
    const char* subject = lua_tolstring(L, lua_upvalueindex(1), &subject_size);
    const char* pattern = lua_tolstring(L, lua_upvalueindex(2), &pattern_size);
    lua_Integer next = lua_tointeger(L, lua_upvalueindex(3));
    lua_Integer last = lua_tointeger(L, lua_upvalueindex(4));
    Matcher m(L, {subject, subject_size}, {pattern, pattern_size});
    // The pattern is passed whole, so a leading '^' is a plain character in gmatch, not an anchor.
    for (const char* s = subject + next; s <= m.end(); ++s) {
        const char* e = m.match_at(s, pattern);
        // A match ending where the last one ended is skipped. "%a*" on "abc" first gives "abc"
        // with end 3; the empty match at 3 also ends there, so the walk finishes instead of
        // returning it.
        if (e != nullptr && e - subject != last) {
            lua_pushinteger(L, e - subject);
            lua_pushvalue(L, -1);
            lua_replace(L, lua_upvalueindex(3));
            lua_replace(L, lua_upvalueindex(4));
            return m.push_captures(s, e);
        }
    }
    // Puts the start beyond the end of the subject, so later calls find nothing straight away.
    lua_pushinteger(L, static_cast<lua_Integer>(subject_size) + 1);
    lua_replace(L, lua_upvalueindex(3));
    return 0;
}

int gmatch(lua_State* L) {
    std::string_view subject = check_text(L, 1);
    check_text(L, 2);
    std::size_t init = start_position(luaL_optinteger(L, 3, 1), subject.size());
    // Drops the other arguments, so the stack holds exactly the four upvalues once the two offsets
    // are pushed.
    lua_settop(L, 2);
    // Past the end there is nothing to walk, not even the empty match at the end.
    lua_pushinteger(L, static_cast<lua_Integer>(init > subject.size() + 1 ? subject.size() + 1 : init - 1));
    lua_pushinteger(L, -1);
    lua_pushcclosure(L, gmatch_next, 4);
    return 1;
}

// Appends the replacement of the match [s, e) to the buffer.
void add_replacement(Matcher& m, lua_State* L, luaL_Buffer& out, const char* s, const char* e, int kind) {
    if (kind == LUA_TSTRING || kind == LUA_TNUMBER) {
        std::size_t size = 0;
        const char* repl = lua_tolstring(L, 3, &size);
        for (std::size_t i = 0; i < size; ++i) {
            if (repl[i] != '%') {
                luaL_addchar(&out, repl[i]);
                continue;
            }
            ++i;
            char c = i < size ? repl[i] : '\0';
            if (c == '%') {
                luaL_addchar(&out, '%');
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                if (c == '0') {
                    luaL_addlstring(&out, s, static_cast<std::size_t>(e - s));
                } else {
                    m.push_capture(c - '1', s, e);
                    // A position capture is an integer, so it is made text first; the original is
                    // removed because luaL_addvalue takes only the top value.
                    luaL_tolstring(L, -1, nullptr);
                    lua_remove(L, -2);
                    luaL_addvalue(&out);
                }
            } else {
                luaL_error(L, "invalid use of '%c' in replacement string", '%');
            }
        }
        return;
    }
    if (kind == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        int n = m.push_captures(s, e);
        lua_call(L, n, 1);
    } else {
        // A table is looked up by the first capture, or by the whole match when there are none.
        // lua_gettable honours metamethods, so script code may run here.
        m.push_capture(0, s, e);
        lua_gettable(L, 3);
    }
    // nil or false keeps the matched text unchanged. The value is popped before the buffer is
    // touched, since the buffer may keep its own slot on the stack and expects it back on top.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(&out, s, static_cast<std::size_t>(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    } else {
        luaL_addvalue(&out);
    }
}

int gsub(lua_State* L) {
    std::string_view subject = check_text(L, 1);
    std::string_view pattern = check_text(L, 2);
    int kind = lua_type(L, 3);
    // The default limit is one more than the length, enough for an empty match at each position
    // including the end.
    lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(subject.size()) + 1);
    luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                     "string/function/table");
    bool anchored = !pattern.empty() && pattern[0] == '^';
    if (anchored) pattern.remove_prefix(1);
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    Matcher m(L, subject, pattern);
    TurnSteps steps(L);
    const char* s = subject.data();
    const char* last = nullptr;
    lua_Integer count = 0;
    while (count < most) {
        steps.step();
        const char* e = m.match_at(s, pattern.data());
        // An empty match right after the previous match is refused: "%w*" on "abc" replaces "abc"
        // once and not again at the end. A refused or failed attempt copies one character and
        // moves on, so the loop always advances.
        if (e != nullptr && e != last) {
            ++count;
            add_replacement(m, L, out, s, e, kind);
            s = last = e;
        } else if (s < m.end()) {
            luaL_addchar(&out, *s++);
        } else {
            break;
        }
        if (anchored) break;
    }
    // With no replacement the original string is returned and the buffer is left unused.
    if (count == 0) {
        lua_pushvalue(L, 1);
    } else {
        luaL_addlstring(&out, s, static_cast<std::size_t>(m.end() - s));
        luaL_pushresult(&out);
    }
    lua_pushinteger(L, count);
    return 2;
}

const luaL_Reg kFunctions[] = {
    {"find", find}, {"match", match}, {"gmatch", gmatch}, {"gsub", gsub}, {nullptr, nullptr},
};

}  // namespace

void add_pattern_functions(lua_State* L, int string_table) { set_functions(L, string_table, kFunctions); }

}  // namespace tavo::script
