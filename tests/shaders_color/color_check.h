// Test helpers of the colour stages: a shader under test, the numbers of its
// literal constants, and matching of emitted text against a template whose
// "%f", "%s" and "%d" mark the values to read back.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorerovez/shaders/colorspace.h>

#include "shaders/glsl_check.h"

// A shader without a GPU, so that every constant is a literal of the header.
struct StageShader {
    CapturingLog cap;
    qv_shader sh = nullptr;

    explicit StageShader(const qv_shader_params *params = nullptr)
    {
        sh = qv_shader_alloc(cap.log, params);
    }
    ~StageShader() { qv_shader_free(&sh); }
    StageShader(const StageShader &) = delete;
    StageShader &operator=(const StageShader &) = delete;

    std::string body() const { return text(sh->body); }
    std::string header() const { return text(sh->header); }

    // Literal float constants of the header, by identifier.
    std::map<std::string, double> consts() const
    {
        std::map<std::string, double> out;
        const std::string h = header();
        static const std::regex re(R"(const float (\w+) = (-?[0-9]+\.[0-9]+);)");
        for (auto it = std::sregex_iterator(h.begin(), h.end(), re); it != std::sregex_iterator();
             ++it)
            out[(*it)[1]] = std::strtod((*it)[2].str().c_str(), nullptr);
        return out;
    }

    // The value of a captured item: a number as written, or a constant.
    double value(const std::string &item) const
    {
        if (!item.empty() && (isdigit((unsigned char) item[0]) || item[0] == '-'))
            return std::strtod(item.c_str(), nullptr);
        const auto c = consts();
        const auto it = c.find(item);
        if (it == c.end()) {
            ADD_FAILURE() << "no literal constant " << item;
            return NAN;
        }
        return it->second;
    }

    // The first variable whose name ends in "_<base>" after index `from`.
    const qv_shader_var *var(const std::string &base, int *from = nullptr) const
    {
        for (int i = from ? *from : 0; i < sh->vars.num; i++) {
            const std::string name = sh->vars.elem[i].var.name;
            const std::string tail = "_" + base;
            if (name.size() > tail.size() &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
                if (from)
                    *from = i + 1;
                return &sh->vars.elem[i];
            }
        }
        return nullptr;
    }

    static std::string text(qv_str_builder *b)
    {
        qv_str s = qv_str_builder_exec(b);
        return std::string((const char *) s.buf, s.len);
    }
};

// Matches `tmpl` anywhere in `text`, with every run of white space in the
// template matching any (or no) white space; returns the captured items in
// order, or nothing when the template does not occur.
inline std::optional<std::vector<std::string>> match(const std::string &text,
                                                     const std::string &tmpl)
{
    std::string re;
    for (size_t i = 0; i < tmpl.size(); i++) {
        const char ch = tmpl[i];
        if (ch == '%' && i + 1 < tmpl.size()) {
            const char conv = tmpl[++i];
            if (conv == 'f')
                re += "(-?[0-9]+\\.[0-9]+)";
            else if (conv == 's')
                re += "([A-Za-z_][A-Za-z0-9_]*)";
            else if (conv == 'd')
                re += "([0-9]+)";
            continue;
        }
        if (isspace((unsigned char) ch)) {
            while (i + 1 < tmpl.size() && isspace((unsigned char) tmpl[i + 1]))
                i++;
            re += "\\s*";
            continue;
        }
        if (strchr(".()[]*+?{}|^$\\/", ch))
            re += '\\';
        re += ch;
    }

    std::smatch m;
    if (!std::regex_search(text, m, std::regex(re)))
        return std::nullopt;
    std::vector<std::string> out;
    for (size_t i = 1; i < m.size(); i++)
        out.push_back(m[i]);
    return out;
}

// The values of the items `tmpl` captures in the shader's body; an empty
// vector (and a test failure) when the template does not occur.
inline std::vector<double> values(const StageShader &s, const std::string &tmpl)
{
    const auto items = match(s.body(), tmpl);
    if (!items) {
        ADD_FAILURE() << "template not found:\n" << tmpl << "\nin:\n" << s.body();
        return {};
    }
    std::vector<double> out;
    for (const std::string &item : *items)
        out.push_back(s.value(item));
    return out;
}

inline bool contains(const std::string &text, const std::string &tmpl)
{
    return match(text, tmpl).has_value();
}

// Every bracket of the text is closed in order.
inline bool balanced(const std::string &text)
{
    std::string stack;
    for (char ch : text) {
        if (ch == '(' || ch == '{' || ch == '[')
            stack += ch;
        else if (ch == ')' || ch == '}' || ch == ']') {
            const char open = ch == ')' ? '(' : ch == '}' ? '{' : '[';
            if (stack.empty() || stack.back() != open)
                return false;
            stack.pop_back();
        }
    }
    return stack.empty();
}
