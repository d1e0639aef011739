// The progress line of a running turn in the owner's words: what the assistant is doing now,
// the step it is on named as the conversation's tool lines name it, and never the engine's own
// phase names or counters.
import { toolLine } from './tool_lines.js';

// `progress`: the turn's progress record (phase, steps); null before the first answer.
export function progressWords(progress) {
  if (!progress || typeof progress !== 'object') return 'Thinking\u2026';
  const steps = Array.isArray(progress.steps) ? progress.steps : [];
  const current = [...steps].reverse().find((step) => step.status === 'running' || step.status === 'awaiting_approval');
  if (progress.phase === 'awaiting_approval' || (current && current.status === 'awaiting_approval')) {
    return 'Waiting for your approval';
  }
  if (progress.phase === 'executing' && current) return toolLine(current).text;
  if (progress.phase === 'answering') return 'Writing the answer\u2026';
  if (progress.phase === 'reflecting' || progress.phase === 'checkpointing') return 'Checking the result\u2026';
  return 'Thinking\u2026';
}
