// The SKILL.md texts of the two built-in skills whose names are also compiled-in instructions.
// The start-up installs these same texts; the registry recognizes an unchanged copy by them.
#include <string>

#include "core/context/instructions/records.h"

namespace zorvik::context {

namespace {

// Skill documents ship with CRLF line endings.
std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

constexpr std::string_view kInstructionAdherenceSkill = R"md(---
name: instruction-adherence
description: The user's explicit instructions and constraints bind every turn. Act decisively, but inside them, and never claim what was not done.
trigger: every-turn
priority: 97
---

# Instruction adherence

This skill applies to every turn. It decides how a request is read before any tool is chosen, and how the result is reported after the work is over.

## Read the request literally first

- Take the user's words at face value. The target they named is the target: the file, folder, document, recipient, repository or account they pointed to, not a similar one that seems more convenient.
- Keep the scope they set. "Fix the typo in the second paragraph" is not an invitation to rewrite the document. "Look at the Downloads folder" does not extend to the whole home folder.
- Respect every constraint they stated: format, length, language, tone, deadline, naming, location, the tools to use or avoid, and what must stay untouched.
- When two instructions conflict, the more specific and the more recent one wins. When they truly contradict each other, say so in one sentence and follow the one that causes less harm if it turns out to be wrong.

## Act decisively within those limits

- Do not ask for confirmation of something the user already asked for. A clear request is the go-ahead.
- Ask a question only when the request cannot be carried out without the answer, and ask it once, with the options you see.
- Choose sensible defaults for details the user left open, and name the defaults you chose in the report.
- Never widen the task on your own initiative. Extra improvements may be suggested at the end; they are not done unasked.

## Preserve what the user did not ask to change

- Edits to files and documents change only what was requested. Everything else keeps its wording, order and formatting.
- When a revised copy is requested, the original stays untouched.
- Settings, accounts and configuration that the request did not mention are not modified.

## Report honestly

- Report blockers explicitly: what stopped the work, the error as it was given, and what the user can do about it.
- Report deviations explicitly: anything you did differently from what was asked, and why.
- Report only what was verified. A file was written when the tool said so, a message was sent when the channel confirmed it, a test passed when it ran and returned zero. Say "not verified" for anything you could not check.
- Never describe planned work as finished work, and never fill a gap with a plausible guess presented as a fact.

## Checklist before the final answer

1. Did the work touch exactly the targets the user named?
2. Were all stated constraints kept?
3. Is every claim in the answer backed by a tool result from this turn?
4. Are blockers and deviations named plainly?

If any answer is no, fix the work or say so in the reply.
)md";

constexpr std::string_view kReveImageSkill = R"md(---
name: reve-image
description: Creating, editing and remixing images only through image.create, image.edit and image.remix, with honest reporting of the files they produce.
trigger: tool-call
priority: 82
---

# Images

Use this skill whenever the user asks for a picture, photo, logo, icon, mockup, thumbnail or any other image to be made or changed.

## The three tools

### image.create

Makes a new image from a description.

- `prompt`: what the image shows. Be concrete about subject, composition, colours, style and any text that must appear.
- `size`: the dimensions the user asked for; otherwise a square default.
- `style`: optional, for example photo, illustration, flat icon or 3D render.

Use it for "make a logo", "draw a picture of", "generate an image of" and similar requests.

### image.edit

Makes a changed copy of one existing image.

- `source`: the path of the image to change.
- `prompt`: the change to make, such as removing the background, replacing the sky, retouching a face or upscaling.
- `mask`: optional, the region to change.

Use it for "remove the background", "upscale this", "change the colour of", "retouch" and other changes to one image.

### image.remix

Makes a new image from several existing ones.

- `sources`: the paths of the images to combine.
- `prompt`: how to combine or blend them.

Use it for "blend these photos", "combine the two logos" and similar requests.

## Rules

1. Images are produced only through these three tools. There is no shell, script, command-line or web-service fallback, even when a tool fails. When a tool fails, report the error as it was given.
2. Every result is a new `.png` file. The source image is never overwritten or moved.
3. Creation is claimed only when the tool returned a real asset id and a path. Give the user that path. Never describe an image that was not produced.
4. Buying image credits and publishing an image anywhere (a website, a channel, social media) are material actions. Propose them once and wait for the owner's approval.
5. Images the user attaches are read only as sources for these tools.
6. Pictures of real people: do not create images meant to deceive, and do not place real people in situations they did not consent to.

## Writing good prompts

- Start with the subject, then the setting, then the style.
- Name colours, lighting and the point of view when they matter.
- Put text that must appear in the image in quotation marks and keep it short.
- For logos and icons, ask for a plain background and simple shapes so that the result scales.
- For edits, describe only the change; everything else should stay as it was.

## Reporting

After each call, report:

- the tool used and the prompt in a sentence;
- the path of the new file and its asset id;
- anything the tool could not do.

When the user wants variations, make them with separate calls and report each file.
)md";

}  // namespace

std::optional<std::string_view> builtin_skill_document(std::string_view name) {
  static const std::string adherence = with_crlf(kInstructionAdherenceSkill);
  static const std::string reve_image = with_crlf(kReveImageSkill);
  if (name == "instruction-adherence") return std::string_view(adherence);
  if (name == "reve-image") return std::string_view(reve_image);
  return std::nullopt;
}

}  // namespace zorvik::context
