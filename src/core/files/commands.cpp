#include "core/files/commands.h"

#include "core/files/attachments.h"

namespace zorvik::files {

// The page sends the attachment as `args`, an object or an array of its four values; the answer
// is the stored file's record, a failure the error object {kind, message}.
foundation::CommandOutcome attach_save_file_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_attach_save_file_args));
  return foundation::command_answer_to_json(attach_save_file(args));
}

}  // namespace zorvik::files
