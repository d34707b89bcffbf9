/*
 * Checks how Lua values become database statements, and with which message bad ones are refused.
 * Each case is a Lua expression that is pushed onto the stack, read by bind_params() or
 * read_transaction() and popped again; the outcome is compared as text, either the statement or
 * the refusal. The limits are small enough for the cases to reach them with short input. One VM
 * serves a whole table of cases, so no case may leave anything on its stack.
 */
#include "database/script/params.hpp"

#include <gtest/gtest.h>

#include "lua_values.hpp"

namespace tavo::db {
namespace {

using testing::make_vm;
using testing::push_expression;
using testing::statement_text;

// The cases sit right at these limits: 40 characters of SQL pass and 41 fail, three values pass
// and four fail. Changing a number here means changing the cases built on it.
Settings small_limits() {
    Settings settings;
    settings.sql = 40;
    settings.values = 3;
    settings.bytes = 64;
    settings.statements = 4;
    return settings;
}

TEST(BindParams, KeysAndValuesAndTheirRefusals) {
    struct Case {
        const char* params;
        std::string bound;  // the statement, or the refusal
    };
    // In Lua `^` always gives a float. 2^53 - 1 still binds as an integer, but 2^53 stays real,
    // because from there on a double can no longer tell every whole number from its neighbour; a
    // true Lua integer of any size passes unchanged. Leading `@` and `:` are stripped from names,
    // so `@:@x` becomes x, and 1 and `:1` collide as ambiguous. In the size cases, 1 + 60 = 61
    // fits into 64 bytes, while 61 + 1 + 8 = 70 does not.
    const Case cases[] = {
        {"nil", "q []"},
        {"{}", "q []"},
        {"7", "expected parameter table"},
        {"{1}", "q [1=I1]"},
        // Whole floats bind as integers: `n / 2` must find the rows keyed 2.
        {"{1.0}", "q [1=I1]"},
        {"{4 / 2, -0.0}", "q [1=I2 2=I0]"},
        {"{1.5}", "q [1=R1.5]"},
        {"{2^53 - 1}", "q [1=I9007199254740991]"},
        {"{2^53}", "q [1=R9007199254740992]"},
        {"{9223372036854775807}", "q [1=I9223372036854775807]"},
        {"{0/0}", "unsupported parameter"},
        {"{1/0}", "unsupported parameter"},
        {"{true, false}", "q [1=I1 2=I0]"},
        {"{x = NULL}", "q [x=N]"},
        {"{x = 'text'}", "q [x=T\"text\"]"},
        {"{x = {}}", "unsupported parameter"},
        {"{x = math.floor}", "unsupported parameter"},
        {"{x = coroutine.create(math.floor)}", "unsupported parameter"},
        {"{x = '\\xff'}", "expected UTF-8"},
        {"{['@name'] = 1, [':other'] = 2, ['@:@x'] = 3}", "q [name=I1 other=I2 x=I3]"},
        {"{['@'] = 1}", "q [=I1]"},
        {"{[2^63] = 1}", "q [9223372036854775808=I1]"},
        {"{['\\xff'] = 1}", "bad key"},
        {"{[0] = 1}", "bad parameter key"},
        {"{[-1] = 1}", "bad parameter key"},
        {"{[1.5] = 1}", "bad parameter key"},
        {"{[true] = 1}", "bad parameter key"},
        {"{[{}] = 1}", "bad parameter key"},
        {"{[1] = 'a', [':1'] = 'b'}", "ambiguous parameter"},
        {"{['1'] = 'a', ['@1'] = 'b'}", "ambiguous parameter"},
        {"{1, 2, 3, 4}", "too many parameters"},
        // 1 for the key and 60 for the text, then 1 + 8 more.
        {"{a = string.rep('x', 60)}", "q [a=T\"" + std::string(60, 'x') + "\"]"},
        {"{a = string.rep('x', 60), b = 1}", "parameters too large"},
    };
    script::Vm vm = make_vm();
    lua_State* L = vm.state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        push_expression(vm, c.params);
        auto bound = bind_params(DbKind::one, "q", L, -1, small_limits());
        lua_pop(L, 1);
        // With the pushed value gone the stack must be empty, on refusals too. Anything left
        // behind would pile up over the cases.
        EXPECT_EQ(lua_gettop(L), 0);
        if (bound)
            EXPECT_EQ(statement_text(*bound), c.bound);
        else
            EXPECT_EQ(bound.error(), c.bound);
    }
}

TEST(BindParams, TheSqlTextIsBoundedAndHasNoNul) {
    script::Vm vm = make_vm();
    lua_State* L = vm.state();
    struct Case {
        std::string sql;
        bool accepted;
    };
    // The explicit length of 3 keeps the NUL inside the string. Without it the constructor would
    // stop after `a`, and the text would be accepted.
    const Case cases[] = {{std::string(40, 'x'), true}, {std::string(41, 'x'), false}, {std::string("a\0b", 3), false}};
    for (const Case& c : cases) {
        // Index 0 names no stack slot, so this call has no parameter table and only the SQL text
        // is judged.
        auto bound = bind_params(DbKind::run, c.sql, L, 0, small_limits());
        EXPECT_EQ(bound.ok(), c.accepted) << c.sql.size();
        if (!bound) {
            EXPECT_EQ(bound.error(), "SQL too long or includes NUL");
        } else {
            EXPECT_EQ(bound->kind, DbKind::run);
        }
    }
}

TEST(ReadTransaction, ListsOfStatements) {
    struct Case {
        const char* list;
        const char* read;  // the statements joined by " | ", or the refusal
    };
    // A statement may be a plain string, a table with `query` and `values`, or a pair of SQL and
    // parameters, and the named and positional forms may be mixed. The list itself must run from 1
    // without gaps or extra keys, and hold one to four statements. For the total size, 40 + 15 of
    // SQL plus 1 for the key and 8 for the number is exactly 64; one more character makes 65 and
    // the whole transaction is refused.
    const Case cases[] = {
        {"{'A', {query = 'B', values = {1}}, {'C', {2}}}", "A [] | B [1=I1] | C [1=I2]"},
        {"{{query = 'B', [2] = {1}}}", "B [1=I1]"},
        {"{{'A', values = {x = 1}}}", "A [x=I1]"},
        {"'A'", "expected a transaction list"},
        {"nil", "expected a transaction list"},
        {"{}", "invalid or oversized transaction"},
        {"{'A', 'B', 'C', 'D', 'E'}", "invalid or oversized transaction"},
        {"{[1] = 'A', x = 1}", "invalid or oversized transaction"},
        {"{[1] = 'A', [3] = 'C'}", "invalid or oversized transaction"},
        {"{5}", "expected statement"},
        {"{'\\xff'}", "invalid SQL"},
        {"{{query = 5}}", "expected query"},
        {"{{5}}", "expected query"},
        {"{{}}", "missing SQL"},
        {"{{'A', 5}}", "expected parameters"},
        {"{{'A', {{}}}}", "unsupported parameter"},
        {"{{'A', {[0] = 1}}}", "bad parameter key"},
        {"{string.rep('x', 41)}", "SQL too long or includes NUL"},
        // 64 bytes in all, SQL and parameters.
        {"{string.rep('x', 40), {string.rep('y', 15), {1}}}", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx [] | yyyyyyyyyyyyyyy [1=I1]"},
        {"{string.rep('x', 40), {string.rep('y', 16), {1}}}", "transaction too large"},
    };
    script::Vm vm = make_vm();
    lua_State* L = vm.state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        push_expression(vm, c.list);
        auto read = read_transaction(L, -1, small_limits());
        lua_pop(L, 1);
        // Reading nested tables pushes keys and values, and each early refusal has to take them
        // off again.
        EXPECT_EQ(lua_gettop(L), 0);
        if (!read) {
            EXPECT_EQ(read.error(), c.read);
            continue;
        }
        std::string text;
        for (const DbStatement& statement : *read) {
            // Statements in a transaction carry the kind `run`, whichever form they were written
            // in.
            EXPECT_EQ(statement.kind, DbKind::run);
            text += (text.empty() ? "" : " | ") + statement_text(statement);
        }
        // Joining in list order also proves that the statements keep the order in which the script
        // wrote them.
        EXPECT_EQ(text, c.read);
    }
}

}  // namespace
}  // namespace tavo::db
