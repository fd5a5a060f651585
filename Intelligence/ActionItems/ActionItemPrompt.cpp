#include "Intelligence/ActionItems/ActionItemPrompt.h"

#include <array>
#include <set>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

namespace unicode = platform::unicode;
using platform::IcuRegex;

const std::vector<std::unique_ptr<IcuRegex>>& meetingExpressions() {
  static const auto expressions = [] {
    std::vector<std::unique_ptr<IcuRegex>> out;
    for (const char* pattern :
         {R"(\binterview)", R"(\bcandidate)", R"(\binterviewer)", R"(\bhiring\b)", R"(\brecruit)", R"(\bscreening\b)",
          R"(\bjob (offer|description|opening)\b)", R"(\bapplicant)", R"(\b(hr|technical|panel|final) round\b)"})
      out.push_back(std::make_unique<IcuRegex>(pattern));
    return out;
  }();
  return expressions;
}

const IcuRegex& titleExpression() {
  static const IcuRegex re(R"(\b\w+ role\b|\bjob\b|\bround [0-9]\b)");
  return re;
}

constexpr std::array<std::string_view, 45> interviewPhrases = {
    "tell me about yourself", "introduce yourself", "tell us about yourself", "your previous role", "your past role",
    "your experience", "your background", "what was your role", "your role in", "walk me through your",
    "walk me through", "strengths and weaknesses", "why do you want", "why are you looking", "why should we hire",
    "where do you see yourself", "notice period", "current ctc", "expected ctc", "expected salary", "this role",
    "the position", "your resume", "your cv", "interview", "candidate", "how would you handle",
    "what would you do if", "how do you handle", "give me an example", "describe a time", "tell me about a time",
    "years of experience", "do you have any questions", "any questions for us", "in my previous", "at my previous",
    "my last company", "my current company", "i have worked", "i've worked", "i used to", "we used to", "the team i",
    "hiring manager"};

}  // namespace

std::string_view rawValue(ActionItemMeetingKind kind) {
  return kind == ActionItemMeetingKind::interview ? "interview" : "general";
}

std::optional<ActionItemMeetingKind> actionItemMeetingKind(std::string_view text) {
  if (text == "general") return ActionItemMeetingKind::general;
  if (text == "interview") return ActionItemMeetingKind::interview;
  return std::nullopt;
}

ActionItemMeetingKind classifyMeetingKind(const std::optional<std::string>& title,
                                          const std::optional<std::string>& summary,
                                          const std::optional<std::string>& transcriptSample) {
  const std::string titleAndSummary = unicode::lowercased(title.value_or("") + "\n" + summary.value_or(""));
  for (const auto& expression : meetingExpressions())
    if (expression->search(titleAndSummary)) return ActionItemMeetingKind::interview;
  const std::string sample = unicode::lowercased(transcriptSample.value_or(""));
  std::size_t phrases = 0;
  for (auto phrase : interviewPhrases)
    if (sample.find(phrase) != std::string::npos) ++phrases;
  if (phrases > 0 && titleExpression().search(unicode::lowercased(title.value_or(""))))
    return ActionItemMeetingKind::interview;
  return phrases > 2 ? ActionItemMeetingKind::interview : ActionItemMeetingKind::general;
}

const std::string ActionItemPrompt::baseQuery =
    R"(Find action items in this meeting: things people explicitly promised, asked for or agreed to do LATER. Most meetings, and most parts of a meeting, have few or none. If there are none, answer with the single word NONE and nothing else.

An action item needs ALL of these:
- Someone says they will do something, asks someone to do something, or the group agrees to do it.
- It is about the FUTURE, after this meeting.
- It is a specific task, not a topic.

WHAT IS an action item (the speaker promises, is asked, or the group agrees, about the future):
- A promise: "I will do X" or "I'll do X by a day they name" → owner is the speaker
- A request that is accepted or clearly meant for someone: "Can you do X?" → owner is the person asked
- A group decision: "we need to do X" → owner Unassigned
Write the task in your own short words. Never copy a line of the transcript as the task, and never use an example from these instructions.

WHAT IS NOT an action item. Never list these:
- Work someone describes having done in the past, such as a job, a project or a way they work
- Answers to interview or hypothetical questions ("what would you do if...", "I would...", "I usually...")
- General practices, habits, advice, tips or opinions
- Job, role or product descriptions, requirements and responsibilities
- Things that were only discussed, explained or demonstrated
- Questions without a clear task, and vague ideas like "we should think about..."
- Short replies and acknowledgements, and anything told in the past or present tense about how someone works or used to work

OUTPUT FORMAT:
- One action per line, written exactly as: - Owner: Task (Due: when), with the real owner, task and date filled in
- Owner: You for the user's own commitments (lines labelled 'You' are the user), else the name of the person who will do it, else Unassigned
- Add (Due: ...) only when a date or time was said, such as Friday or next week
- When in doubt, leave it out. Do not list the same task twice
- If there are no action items, answer exactly: NONE
- Do NOT add headers, notes, or explanations)";

const std::string ActionItemPrompt::interviewGuidance =
    "This meeting is a job interview. The candidate's answers describe their past work, their skills and what they "
    "would do in a situation. None of that is an action item. List a task only if the interviewer or the candidate "
    "explicitly agrees to a next step, such as sending a document, scheduling the next round or sharing references. "
    "Otherwise answer exactly: NONE";

std::optional<std::string> ActionItemPrompt::peopleLine(const std::vector<std::string>& names) {
  std::vector<std::string> chosen;
  std::set<std::string> seen;
  std::size_t length = 0;
  for (const auto& raw : names) {
    std::string name = unicode::trim(raw);
    if (name.empty()) continue;
    if (!seen.insert(unicode::lowercased(name)).second) continue;
    const std::size_t characters = unicode::characterCount(name);
    if (chosen.size() >= static_cast<std::size_t>(maxPeopleNames) ||
        length + characters > static_cast<std::size_t>(maxPeopleCharacters))
      break;
    length += characters + 2;
    chosen.push_back(std::move(name));
  }
  if (chosen.empty()) return std::nullopt;
  std::string line = "People in this meeting: ";
  for (std::size_t i = 0; i < chosen.size(); ++i) line += (i ? ", " : "") + chosen[i];
  return line + ".";
}

std::string ActionItemPrompt::query(const std::vector<std::string>& peopleInMeeting, ActionItemMeetingKind kind) {
  std::string out = baseQuery;
  if (kind == ActionItemMeetingKind::interview) out += "\n\n" + interviewGuidance;
  if (const auto line = peopleLine(peopleInMeeting)) out += "\n\n" + *line;
  return out;
}

std::vector<std::string> ActionItemPrompt::peopleNames(const MeetingRosterTimeline* roster) {
  std::vector<std::string> names;
  if (roster == nullptr) return names;
  for (const auto& participant : roster->remoteParticipants())
    if (!participant.isPhone) names.push_back(participant.name);
  return names;
}

}  // namespace murmory::ai
