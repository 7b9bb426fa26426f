/*
 * Checks the built-in prompt texts and how build_parent_prompt joins them. The coach prompt test
 * finds an ordered list of headings and quoted lines in the text, then counts its layout line by
 * line. The parent base is split into blocks separated by blank lines. The persona table is walked
 * in iteration order to pin the seven types, their four members, and the probability each level
 * text ends with. The composition tests rebuild the expected prompt from the base, the entry's
 * trait, its level text and the fixed reply rules, and require type and level keys to match
 * exactly or throw std::runtime_error.
 */
#include "backend/prompts.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zavrix {
namespace {

// std::getline splits on '\n', so a trailing newline adds no empty last line, while each "\n\n"
// inside the text yields one empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// compare clamps the length to the text, so a text shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The size check must come first: text.size() - suffix.size() would wrap around for a shorter
// text.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Aggregate order matters here: the coach prompt comes first and the persona table second.
PromptLibrary builtin_library() { return {builtin_coach_prompt(), builtin_parent_types()}; }

TEST(CoachPrompt, CarriesEveryHeadingAndQuotedLineInOrder) {
  const std::string& coach = builtin_coach_prompt();
  // Each piece must appear after the one before it. Headings carry the empty
  // line before them, except the first subsection, which follows its section.
  const char* pieces[] = {
      "\n\n## 你的身份\n",
      "\n\n## 权限墙\n",
      "我只做销售培训，这个帮不了。",
      "\n\n## 你的风格\n",
      "\n\n## 销售框架\n### 主线8步\n"
      "破冰→QA需求挖掘→需求总结→用户场景→产品特点→说服四性→逼单→预防针\n",
      "\n\n### 四性说服框架\n",
      "重要性/紧迫性/有效性/唯一性",
      "\n\n### 性格颜色分析\n",
      "\n- 红色：",
      "\n- 黄色：",
      "\n- 蓝色：",
      "\n- 绿色：",
      "Power of Change",
      "\n\n### 预防针四针（成交后立即打）\n1. 亲人针",
      "\n2. 效果针",
      "\n3. 差评针",
      "\n4. 孩子针",
      "\n\n### QA深度挖掘\n",
      "\n\n### 成交信号三段论\n不敏感→过度敏感→掌控自如\n",
      "\n\n### 产品知识（必须准确，不能编）\n",
      "\n\n### 13把武器库\n三角合围/成本锚定/先占名额/借力案例/同学锚定/绕过防守/一键封死/"
      "黑幕披露/坦白式报价/七遍论/A4纸实操/手把手支付/预防针四针\n",
      "\n\n### Role Play铁律\n",
      "到时候再说",
      "孩子烦",
      "太贵了",
      "\n\n## 超范围问题处理\n",
      "\n\n## 当前任务\n",
  };
  // The fixed opening must be at the very start of the text.
  ASSERT_TRUE(starts_with(coach, "你是Zavrix"));
  const std::vector<std::string> lines = lines_of(coach);
  EXPECT_TRUE(ends_with(lines.front(), "版本S1.2.0。"));
  // The search begins after the first line, so no piece can match inside it.
  std::size_t at = lines.front().size();
  for (const char* piece : pieces) {
    const std::size_t found = coach.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    // The next search starts one past this match, so a piece that occurs only before its
    // predecessor fails as out of order.
    at = found + 1;
  }
  // Ends with exactly one newline: a single "\n" but never "\n\n".
  EXPECT_TRUE(ends_with(coach, "\n"));
  EXPECT_FALSE(ends_with(coach, "\n\n"));

  // Form: six sections, nine subsections, an empty line before every heading
  // but the first subsection; arrows spaced only in the colour analysis; the
  // five class tiers on indented lines of their own.
  int sections = 0, subsections = 0, spaced_arrows = 0, tiers = 0;
  bool in_colours = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool heading = starts_with(line, "## ") || starts_with(line, "### ");
    if (starts_with(line, "## ")) ++sections;
    if (starts_with(line, "### ")) ++subsections;
    if (heading) {
      // This is reset on every heading, so it is true only for the lines between the colour
      // analysis heading and the next heading.
      in_colours = line == "### 性格颜色分析";
      // A heading on the first line would have no line above it to check.
      ASSERT_GT(i, 0u);
      // This is the only subsection that sits directly under its section heading with no empty
      // line between them.
      if (line == "### 主线8步") {
        EXPECT_EQ(lines[i - 1], "## 销售框架");
      } else {
        EXPECT_EQ(lines[i - 1], "") << "no empty line before " << line;
      }
    }
    // Arrows with a space on both sides are allowed only inside the colour analysis, and they are
    // counted. Any other arrow must have no space on either side and must lie outside that
    // subsection.
    if (line.find(" → ") != std::string::npos) {
      EXPECT_TRUE(in_colours) << "spaced arrow outside the colour analysis: " << line;
      ++spaced_arrows;
    } else if (line.find("→") != std::string::npos) {
      EXPECT_EQ(line.find(" →"), std::string::npos) << line;
      EXPECT_EQ(line.find("→ "), std::string::npos) << line;
      EXPECT_FALSE(in_colours) << line;
    }
    // A tier line is indented by exactly two spaces; lines with deeper indents are not counted.
    if (starts_with(line, "  ") && line[2] != ' ') ++tiers;
  }
  EXPECT_EQ(sections, 6);
  EXPECT_EQ(subsections, 9);
  EXPECT_EQ(spaced_arrows, 4);
  EXPECT_EQ(tiers, 5);
}

TEST(ParentBase, FourBlocksEndingWithAnEmptyLine) {
  const std::string& base = builtin_parent_base();
  // The base ends with one empty line: two newlines, never three.
  ASSERT_TRUE(ends_with(base, "\n\n"));
  EXPECT_FALSE(ends_with(base, "\n\n\n"));

  std::vector<std::string> blocks;
  // Splits on each "\n\n". The base ends with "\n\n", so the last find lands at the end, start
  // becomes base.size(), and the loop stops without an empty fifth block. An npos end takes the
  // rest of the text as a block and breaks.
  for (std::size_t start = 0; start < base.size();) {
    const std::size_t end = base.find("\n\n", start);
    blocks.push_back(base.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_EQ(blocks.size(), 4u);
  // The first block is one line with no heading.
  EXPECT_EQ(lines_of(blocks[0]).size(), 1u);
  EXPECT_TRUE(starts_with(blocks[1], "基本设定：\n- "));
  EXPECT_TRUE(starts_with(blocks[2], "产品事实（你作为家长可能了解到的，用来质疑销售）：\n- "));
  EXPECT_TRUE(starts_with(blocks[3], "严格规则：\n- "));
  EXPECT_EQ(lines_of(blocks[3]).size(), 5u);  // heading and four rules
  for (const char* term : {"四性说服", "七遍论", "成本锚定"}) {
    EXPECT_NE(blocks[3].find(term), std::string::npos) << term;
  }
  // The parent knows the same course the coach describes.
  for (const char* fact : {"青穗教育", "杭州", "12800元", "领航班", "45天", "1500元"}) {
    EXPECT_NE(base.find(fact), std::string::npos) << fact;
    EXPECT_NE(builtin_coach_prompt().find(fact), std::string::npos) << fact;
  }
}

TEST(PersonaTable, SevenEntriesOfFourSingleLineTextsWithTheirProbabilities) {
  const struct {
    const char* type;
    const char* chances[3];
  } expected[] = {
      {"怀疑型", {"成交概率70%", "成交概率40%", "成交概率15%"}},
      {"砍价型", {"成交概率60%", "成交概率30%", "成交概率10%"}},
      {"沉默型", {"成交概率50%", "成交概率25%", "成交概率10%"}},
      {"暴躁型", {"成交概率45%", "成交概率20%", "成交概率5%"}},
      {"反驳型", {"成交概率55%", "成交概率30%", "成交概率10%"}},
      {"纠结型", {"成交概率60%", "成交概率35%", "成交概率12%"}},
      {"傲娇型", {"成交概率50%", "成交概率25%", "成交概率8%"}},
  };
  // The table iterator is walked side by side with expected, which shows the table keeps types in
  // this order rather than sorting them.
  const PersonaTable& table = builtin_parent_types();
  ASSERT_EQ(table.size(), 7u);
  auto entry = table.begin();
  for (const auto& e : expected) {
    ASSERT_EQ(entry.key(), e.type);
    std::vector<std::string> members;
    // Member names are collected in order, and each member must be a non-empty string on one line
    // with no double quote.
    for (auto m = entry->begin(); m != entry->end(); ++m) {
      members.push_back(m.key());
      ASSERT_TRUE(m->is_string()) << e.type << " " << m.key();
      const auto& text = m->get_ref<const std::string&>();
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find('\n'), std::string::npos) << e.type << " " << m.key();
      EXPECT_EQ(text.find('"'), std::string::npos) << "utterances use apostrophes: " << text;
    }
    EXPECT_EQ(members, (std::vector<std::string>{"trait", "初级", "中级", "高级"})) << e.type;
    const char* levels[] = {"初级", "中级", "高级"};
    for (int i = 0; i < 3; ++i) {
      const std::string& text = (*entry)[levels[i]].get_ref<const std::string&>();
      // For example, 暴躁型 at 高级 must end with "成交概率5%".
      EXPECT_TRUE(ends_with(text, e.chances[i])) << e.type << " " << levels[i] << ": " << text;
    }
    const std::string& trait = (*entry)["trait"].get_ref<const std::string&>();
    EXPECT_NE(trait.find("'"), std::string::npos) << "trait quotes typical lines: " << e.type;
    ++entry;
  }
  // The persona texts mention the same price and class named in the course facts.
  EXPECT_NE(table["砍价型"]["trait"].get<std::string>().find("12800"), std::string::npos);
  EXPECT_NE(table["傲娇型"]["中级"].get<std::string>().find("领航班"), std::string::npos);
}

TEST(PersonaPrompt, ExactJoinOfBaseAndTemplate) {
  const PromptLibrary library = builtin_library();
  const Json& entry = library.PARENT_TYPES["怀疑型"];
  // The base is followed directly by the template. The template begins with its own newline, then
  // gives the role line, the trait, the level line, and seven reply rules that name the type and
  // level.
  const std::string expected =
      builtin_parent_base() +
      "\n你是【怀疑型·初级】家长。\n"
      "\n"
      "性格特征：" + entry["trait"].get<std::string>() + "\n"
      "初级特征：" + entry["初级"].get<std::string>() + "\n"
      "\n"
      "回复规则：\n"
      "1. 像真人家长一样自然对话，不要\"表演\"太明显\n"
      "2. 保持该类型家长的一致性——你是怀疑型，从头到尾都是\n"
      "3. 适当给软钉子，但初级难度对应初级抵抗\n"
      "4. 如果销售表现特别好，可以松口表示\"那你详细说说\"\n"
      "5. 如果销售出现明显错误（跳步、太急、说谎），抓住猛打\n"
      "6. 你的回复要带情绪——不耐烦就语速快，怀疑就反问多\n"
      "7. 不主动说\"我要报\"，等销售逼单\n";
  EXPECT_EQ(build_parent_prompt(library, "怀疑型", "初级"), expected);

  const std::string angry = build_parent_prompt(library, "暴躁型", "高级");
  // A second combination checks the level label, and that the level text is followed by a blank
  // line and the rules heading.
  EXPECT_NE(angry.find("\n高级特征："), std::string::npos);
  EXPECT_NE(angry.find("成交概率5%\n\n回复规则：\n"), std::string::npos);
}

TEST(PersonaPrompt, AllTwentyOneCombinationsCompose) {
  const PromptLibrary library = builtin_library();
  int composed = 0;
  for (auto entry = library.PARENT_TYPES.begin(); entry != library.PARENT_TYPES.end(); ++entry) {
    for (const char* level : {"初级", "中级", "高级"}) {
      const std::string prompt = build_parent_prompt(library, entry.key(), level);
      EXPECT_TRUE(starts_with(prompt, builtin_parent_base()));
      const std::string type = entry.key();
      // The role line, the trait and the level line appear together with this entry's own texts,
      // exactly as in the exact-join test.
      EXPECT_NE(prompt.find("\n你是【" + type + "·" + level + "】家长。\n\n性格特征：" +
                            (*entry)["trait"].get<std::string>() + "\n" + level + "特征：" +
                            (*entry)[level].get<std::string>() + "\n\n回复规则：\n"),
                std::string::npos)
          << type << level;
      EXPECT_NE(prompt.find("你是" + type + "，从头到尾都是\n"), std::string::npos);
      EXPECT_NE(prompt.find(std::string("但") + level + "难度对应" + level + "抵抗\n"),
                std::string::npos);
      EXPECT_TRUE(ends_with(prompt, "等销售逼单\n"));
      // Building twice gives the same text, so no state carries over between calls.
      EXPECT_EQ(prompt, build_parent_prompt(library, entry.key(), level));
      ++composed;
    }
  }
  // 7 types times 3 levels.
  EXPECT_EQ(composed, 21);
}

TEST(PersonaPrompt, KeysMatchExactlyOrFail) {
  const PromptLibrary library = builtin_library();
  // The keys are Json, so null, a number and an array can be passed as well. Near misses also
  // throw: a shortened type, leading or trailing spaces, an empty string, half a level, and
  // "trait", a member that is not a level.
  const struct {
    Json type;
    Json level;
  } failing[] = {
      {"怀疑", "初级"},   {" 怀疑型", "初级"}, {"怀疑型 ", "初级"}, {"", "初级"},
      {"怀疑型", "初"},   {"怀疑型", ""},      {"怀疑型", " 初级"}, {nullptr, "初级"},
      {"怀疑型", nullptr}, {1, "初级"},        {"怀疑型", Json::array({"初级"})},
      {"怀疑型", "trait"},  // a member, but not a level
  };
  for (const auto& c : failing) {
    EXPECT_THROW(build_parent_prompt(library, c.type, c.level), std::runtime_error)
        << c.type.dump() << " " << c.level.dump();
  }
}

TEST(PersonaPrompt, TemplateIsFilledInOnePass) {
  // A loaded trait holding placeholder text keeps it as written.
  PromptLibrary library = builtin_library();
  // Placeholder-like text written into a loaded trait.
  library.PARENT_TYPES["怀疑型"]["trait"] = "{level}{type}{level text}";
  const std::string prompt = build_parent_prompt(library, "怀疑型", "中级");
  // It comes out verbatim. Text substituted into the template is not scanned for placeholders
  // again, so nothing is inserted inside the trait.
  EXPECT_NE(prompt.find("性格特征：{level}{type}{level text}\n中级特征："), std::string::npos);
}

}  // namespace
}  // namespace zavrix
