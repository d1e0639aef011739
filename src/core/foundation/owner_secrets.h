// The secrets that tools took from the owner's own words in this run of the program: a bot token,
// a bearer token or a password the owner typed into the conversation for a tool to store. The
// broker notes each one as a call carries it; the chat store masks every noted one in what it
// writes (the chat, its backup, the daily copy), so that the owner's message is kept as the tool
// step beside it is shown, with the same mask in the secret's place. Held in memory only, never
// written anywhere, and only as many as `kNotedOwnerSecrets`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::foundation {

// What a secret is shown as wherever a call or the words that gave it are shown or kept.
inline constexpr std::string_view kMaskedSecret = "[redacted \xE2\x80\x94 bound by invocation hash]";
// The newest secrets kept; an older one is forgotten first.
inline constexpr std::size_t kNotedOwnerSecrets = 256;

// Notes a secret a tool took from the owner's words. An empty text is no secret and is ignored.
void note_owner_secret(std::string_view secret);
// Whether any secret was noted in this run: the chat store copies nothing to mask before one is.
bool owner_secrets_noted();
// The text with every byte that belongs to an occurrence of a noted secret masked: each run of
// such bytes becomes one `kMaskedSecret`, so that overlapping secrets leave none of their bytes.
std::string mask_owner_secrets(std::string_view text);

}  // namespace zorvik::foundation
