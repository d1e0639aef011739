// A background job's notice in the conversation (it has news, needs the owner, finished or
// failed), with a button that opens the job in the Work view. It loads with the page, as notices
// come while the conversation is shown; the Jobs view itself loads when it is first needed.
import { listen } from './listen.js';
import { note } from './conversation.js';

const handoffTexts = {
  Update: 'A background job has news.', NeedsInput: 'A background job needs your input.',
  NeedsApproval: 'A background job needs your approval.', Done: 'A background job finished.',
  Failed: 'A background job could not be completed.',
};

listen('zorvik:task-handoff', (payload) => {
  if (!payload || typeof payload.jobId !== 'string' || !payload.jobId) return;
  const message = typeof payload.message === 'string' && payload.message.trim()
    ? payload.message : handoffTexts[payload.kind] || handoffTexts.Update;
  const notice = note(message);
  notice.classList.add('handoff');
  notice.dataset.jobId = payload.jobId;
  const link = document.createElement('button');
  link.type = 'button';
  link.className = 'open-job-link';
  link.textContent = 'Open the job';
  link.addEventListener('click', () => {
    import('./work_jobs.js').then((jobs) => jobs.openJob(payload.jobId), (error) => console.error(error));
  });
  notice.append(' ', link);
});
