// A process that delivers one Telegram owner reply and nothing else, for the test that kills a
// delivery while the Bot API holds its answer: argv is the bot token, the chat id, the origin, the
// stage and the reply text; the environment (home, Bot API address, trust, session bus) is the test's.
#include <cstdio>
#include <string>

#include "core/channels/channel_reply.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  auto result = zorvik::channels::deliver_telegram_owner_reply(argv[1], argv[3], "the owner's message", argv[4],
                                                               argv[5], std::stoll(argv[2]));
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", result.error().code.c_str(), result.error().message.c_str());
    return 1;
  }
  return 0;
}
