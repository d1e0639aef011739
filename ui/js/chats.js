// The overlay's saved chats: the conversation shown is one chat of the back end's store, saved
// after every exchange and shown again at the next start. The Chats list beside it opens another
// chat, renames it or moves it into a project (its pencil), or deletes it after asking, with the
// chats of each project grouped under it; a chat nobody named is called by its first request (the
// back end titles it). New chat empties the pane, and the next message sent creates the chat; New
// project makes a group, and a project's delete (clicked twice, since its chats go with it)
// removes it. At start, when the newest daily copy of the store holds more chats than the store, a
// banner offers to bring the missing ones back.
// Titles, names and messages are shown as text, never as markup.
import { invoke, errorText } from './invoke.js';
import { showSavedMessage, clearMessages } from './conversation.js';
import { visibleText } from './visible_text.js';
import { listen } from './listen.js';

const view = document.getElementById('chat-view');
const conversation = document.getElementById('conversation');
const list = document.getElementById('chat-list');
const listError = document.getElementById('chats-error');
const projectForm = document.getElementById('new-project');
const projectName = document.getElementById('new-project-name');
const restoreBanner = document.getElementById('restore-banner');
const restoreText = document.getElementById('restore-text');
const restoreButton = document.getElementById('restore-chats');

// The chat shown: its id once it exists (a pending creation while the first message is saved).
let openChatId = null;
let creating = null;
// Changes whenever another chat takes the pane, so that an answer arriving late is shown only in
// the conversation it belongs to.
let shown = 0;
// Saves run one after another, so that each reads what the one before it wrote.
let saving = Promise.resolve();

// The Work and Settings views hide the conversation; the list goes with it.
new MutationObserver(() => { view.hidden = conversation.hidden; })
  .observe(conversation, { attributes: true, attributeFilter: ['hidden'] });

// When a chat last changed, short enough for one line of the list: the time for today, the day
// and month for this year, else the date.
function timeText(iso, now = new Date()) {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return String(iso);
  if (when.toDateString() === now.toDateString()) return when.toLocaleTimeString(undefined, { timeStyle: 'short' });
  if (when.getFullYear() === now.getFullYear())
    return when.toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
  return when.toLocaleDateString(undefined, { dateStyle: 'medium' });
}

// The projects of the last listing, for the move choice of the rename form.
let knownProjects = [];

// A chat file the back end could not read is listed by its name and why; it cannot be opened, only
// deleted.
function isUnreadable(summary) { return typeof summary.unreadable === 'string'; }

function chatRow(summary) {
  const unreadable = isUnreadable(summary);
  const name = unreadable ? 'Unreadable chat ' + summary.id : summary.title || 'Untitled chat';
  const item = document.createElement('li');
  item.dataset.chatId = summary.id;
  if (unreadable) item.className = 'unreadable';
  if (summary.id === openChatId) item.setAttribute('aria-current', 'true');
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'open-chat';
  const title = document.createElement('span');
  title.className = 'title';
  title.textContent = visibleText(name);
  const time = document.createElement('span');
  time.className = 'time';
  if (unreadable) {
    // What the reader said is for whoever looks closer; the row says what the owner can do.
    time.textContent = 'Its file cannot be read; it can only be deleted.';
    open.title = visibleText(summary.unreadable);
  } else {
    time.textContent = timeText(summary.updatedAt);
    time.title = new Date(summary.updatedAt).toLocaleString();
  }
  open.append(title, time);
  if (unreadable) open.disabled = true;
  else open.addEventListener('click', () => { openChat(summary.id); });
  const actions = document.createElement('span');
  actions.className = 'chat-actions';
  if (!unreadable) {
    const edit = document.createElement('button');
    edit.type = 'button';
    edit.className = 'edit-chat';
    edit.textContent = '\u270e';
    edit.setAttribute('aria-label', 'Rename or move chat ' + visibleText(name));
    edit.title = 'Rename or move';
    edit.addEventListener('click', () => { showEditor(item, summary); });
    actions.append(edit);
  }
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'delete-chat';
  remove.textContent = '\u00d7';
  remove.setAttribute('aria-label', 'Delete chat ' + visibleText(name));
  remove.title = 'Delete';
  remove.addEventListener('click', () => { askToDelete(item, summary.id, name); });
  actions.append(remove);
  const line = document.createElement('div');
  line.className = 'chat-line';
  line.append(open, actions);
  item.append(line);
  return item;
}

// Closes whatever form a row shows in place of its line.
function closeRowForm(item) {
  item.querySelector('.row-form')?.remove();
  item.querySelector('.chat-line').hidden = false;
}

// A delete asks first, in the row itself; Keep is focused, so that a second Enter keeps the chat.
function askToDelete(item, chatId, name) {
  closeRowForm(item);
  const ask = document.createElement('div');
  ask.className = 'row-form confirm-delete';
  ask.setAttribute('role', 'group');
  ask.setAttribute('aria-label', 'Delete chat ' + visibleText(name) + '?');
  const question = document.createElement('span');
  question.textContent = 'Delete this chat?';
  const yes = document.createElement('button');
  yes.type = 'button';
  yes.className = 'danger confirm';
  yes.textContent = 'Delete';
  yes.addEventListener('click', () => { deleteChat(chatId); });
  const keep = document.createElement('button');
  keep.type = 'button';
  keep.className = 'keep';
  keep.textContent = 'Keep';
  keep.addEventListener('click', () => {
    closeRowForm(item);
    item.querySelector('.delete-chat').focus();
  });
  ask.addEventListener('keydown', (event) => { if (event.key === 'Escape') keep.click(); });
  ask.append(question, yes, keep);
  item.querySelector('.chat-line').hidden = true;
  item.append(ask);
  keep.focus();
}

// The row's pencil: the chat's name and its project, saved together.
function showEditor(item, summary) {
  closeRowForm(item);
  const form = document.createElement('form');
  form.className = 'row-form edit-chat-form';
  const label = document.createElement('label');
  label.textContent = 'Name';
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'chat-name';
  input.maxLength = 200;
  input.value = summary.title || '';
  label.append(input);
  const where = document.createElement('label');
  where.textContent = 'Project';
  const select = document.createElement('select');
  select.className = 'chat-project';
  const loose = document.createElement('option');
  loose.value = '';
  loose.textContent = 'No project';
  select.append(loose);
  for (const project of knownProjects) {
    const option = document.createElement('option');
    option.value = project.id;
    option.textContent = visibleText(project.name);
    select.append(option);
  }
  select.value = knownProjects.some((project) => project.id === summary.projectId) ? summary.projectId : '';
  where.append(select);
  const save = document.createElement('button');
  save.type = 'submit';
  save.textContent = 'Save';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.textContent = 'Cancel';
  cancel.addEventListener('click', () => {
    closeRowForm(item);
    item.querySelector('.edit-chat').focus();
  });
  form.addEventListener('keydown', (event) => { if (event.key === 'Escape') cancel.click(); });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const args = { chatId: summary.id };
    const name = input.value.trim();
    if (name && name !== summary.title) args.title = name;
    const project = select.value || null;
    if (project !== (summary.projectId ?? null)) args.projectId = project;
    try {
      await invoke('chats_update', { args });
      listError.textContent = '';
    } catch (error) {
      listError.textContent = 'The chat could not be changed: ' + visibleText(errorText(error));
      return;
    }
    await refreshList();
    list.querySelector('li[data-chat-id="' + CSS.escape(summary.id) + '"] .open-chat')?.focus();
  });
  form.append(label, where, save, cancel);
  item.querySelector('.chat-line').hidden = true;
  item.append(form);
  input.focus();
  input.select();
}

function chatRows() { return list.querySelectorAll('li[data-chat-id]'); }

function projectGroup(project, chats) {
  const item = document.createElement('li');
  item.className = 'project';
  item.dataset.projectId = project.id;
  const head = document.createElement('div');
  head.className = 'project-head';
  const name = document.createElement('span');
  name.className = 'project-name';
  name.textContent = visibleText(project.name);
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'delete-project';
  remove.textContent = '\u00d7';
  remove.setAttribute('aria-label', 'Delete project ' + visibleText(project.name));
  remove.addEventListener('click', () => {
    // Its chats go with it: the first click asks, the second deletes.
    if (remove.dataset.armed !== 'true') {
      remove.dataset.armed = 'true';
      remove.textContent = 'Delete with its chats?';
      return;
    }
    deleteProject(project.id, item);
  });
  head.append(name, remove);
  const rows = document.createElement('ul');
  rows.append(...chats.map(chatRow));
  item.append(head, rows);
  return item;
}

// Loose chats first, then each project with its chats; a chat whose project is not listed stays
// with the loose ones. Answers every readable chat, newest first.
async function refreshList() {
  let projects = [];
  let projectsFailure = '';
  try {
    const listed = await invoke('projects_list');
    if (Array.isArray(listed)) projects = listed;
    knownProjects = projects;
  } catch (error) {
    projectsFailure = 'Projects could not be listed: ' + visibleText(errorText(error));
  }
  try {
    const listed = await invoke('chats_list');
    const chats = Array.isArray(listed) ? listed : [];
    const known = new Set(projects.map((project) => project.id));
    list.replaceChildren(
      ...chats.filter((chat) => !known.has(chat.projectId)).map(chatRow),
      ...projects.map((project) => projectGroup(project, chats.filter((chat) => chat.projectId === project.id))));
    listError.textContent = projectsFailure;
    return chats.filter((chat) => !isUnreadable(chat));
  } catch (error) {
    listError.textContent = 'Chats could not be listed: ' + visibleText(errorText(error));
    return [];
  }
}

// Shows the chat in the pane. At start (`restoring`) whatever the pane shows already (a text sent
// from a link that started the application) stays, after the chat's messages.
function showChat(chat, restoring = false) {
  if (!restoring) shown += 1;
  openChatId = chat.id;
  creating = null;
  const already = restoring ? [...conversation.children] : [];
  clearMessages();
  for (const message of Array.isArray(chat.messages) ? chat.messages : []) showSavedMessage(message);
  conversation.append(...already);
  for (const item of chatRows()) {
    if (item.dataset.chatId === chat.id) item.setAttribute('aria-current', 'true');
    else item.removeAttribute('aria-current');
  }
}

async function openChat(chatId) {
  try {
    showChat(await invoke('chats_load', { chatId }));
    listError.textContent = '';
  } catch (error) {
    listError.textContent = 'The chat could not be opened: ' + visibleText(errorText(error));
  }
}

function emptyPane() {
  shown += 1;
  openChatId = null;
  creating = null;
  clearMessages();
  for (const item of chatRows()) item.removeAttribute('aria-current');
}

async function deleteChat(chatId) {
  try {
    await invoke('chats_delete', { chatId });
    if (chatId === openChatId) emptyPane();
  } catch (error) {
    listError.textContent = 'The chat could not be deleted: ' + visibleText(errorText(error));
  }
  await refreshList();
}

document.getElementById('new-chat').addEventListener('click', emptyPane);

async function deleteProject(projectId, group) {
  const showsOneOfItsChats = [...group.querySelectorAll('li[data-chat-id]')]
    .some((item) => item.dataset.chatId === openChatId);
  try {
    await invoke('projects_delete', { projectId });
    if (showsOneOfItsChats) emptyPane();
  } catch (error) {
    listError.textContent = 'The project could not be deleted: ' + visibleText(errorText(error));
  }
  await refreshList();
}

projectForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    await invoke('projects_create', { args: { name: projectName.value } });
    projectName.value = '';
    listError.textContent = '';
  } catch (error) {
    listError.textContent = 'The project could not be created: ' + visibleText(errorText(error));
    return;
  }
  await refreshList();
});

// The date of the daily copy the banner offers to restore from.
let restoreDate = null;

function counted(count, one, many) { return count + ' ' + (count === 1 ? one : many); }

// A chat whose file is damaged still holds its name, so Restore leaves it be: the banner names
// each such chat and says how to bring back its copy.
function damagedChatsText(unreadable) {
  if (unreadable.length === 0) return '';
  const names = unreadable.map((chat) => '\u201c' + visibleText('Unreadable chat ' + chat.id) + '\u201d').join(', ');
  return ' ' + (unreadable.length === 1 ? 'One chat file is' : unreadable.length + ' chat files are') +
    ' damaged (' + names + ' in the list), and Restore does not replace ' +
    (unreadable.length === 1 ? 'it' : 'them') + ': delete ' + (unreadable.length === 1 ? 'it' : 'them') +
    ' there, then press Restore to bring back the copy of ' + visibleText(restoreDate) + '.';
}

async function unreadableChats() {
  try {
    const listed = await invoke('chats_list');
    return Array.isArray(listed) ? listed.filter(isUnreadable) : [];
  } catch (error) {
    return [];
  }
}

async function checkForLostChats() {
  try {
    const report = await invoke('chats_integrity_check');
    if (!report || report.potentialDataLoss !== true || !report.latestSnapshot) return;
    restoreDate = report.latestSnapshot.date;
    const missing = report.missingChatCount;
    restoreText.textContent = (missing === 1 ? '1 chat is' : missing + ' chats are') +
      ' missing since the daily copy of ' + visibleText(restoreDate) + '.' + damagedChatsText(await unreadableChats());
    restoreButton.hidden = false;
    restoreButton.disabled = false;
    restoreBanner.classList.add('shown');
  } catch (error) {
    // Without a check there is nothing to offer; the chats themselves are listed as usual.
  }
}

restoreButton.addEventListener('click', async () => {
  if (!restoreDate) return;
  restoreButton.disabled = true;
  try {
    const result = await invoke('chats_history_restore', { args: { date: restoreDate } });
    const damaged = await unreadableChats();
    restoreText.textContent = 'Restored ' + counted(result.chatsRestored, 'chat', 'chats') + ' and ' +
      counted(result.projectsRestored, 'project', 'projects') + '; ' +
      counted(result.chatsSkipped, 'chat was', 'chats were') + ' still there.' + damagedChatsText(damaged);
    // Once the damaged files are deleted, a second press brings their copies back.
    restoreButton.hidden = damaged.length === 0;
    restoreButton.disabled = false;
  } catch (error) {
    restoreText.textContent = 'The chats could not be restored: ' + visibleText(errorText(error));
    restoreButton.disabled = false;
  }
  await refreshList();
});

checkForLostChats();

// The id of the chat the pane shows; null for a new chat not saved yet.
export function shownChat() { return openChatId; }

// The back end wrote into a chat (a turn's request and ending, which may title it): the list is
// read again.
export function chatsChanged() { return refreshList(); }

// What an answer needs to know of the pane when it comes: whether its conversation is still shown.
export function paneToken() { return shown; }
export function paneShows(token) { return token === shown; }

// The chat a message sent now belongs to: the open one, or one created for it ("New chat").
// Answers its id, or null when it cannot be saved (the pane then says so once).
export function chatForExchange() {
  if (openChatId) return Promise.resolve(openChatId);
  if (!creating) {
    const token = shown;
    creating = invoke('chats_create', { args: { title: 'New chat' } }).then((chat) => {
      if (token === shown) openChatId = chat.id;
      refreshList();
      return chat.id;
    }, (error) => {
      listError.textContent = 'This conversation is not being saved: ' + visibleText(errorText(error));
      if (token === shown) creating = null;
      return null;
    });
  }
  return creating;
}

// Saves one exchange to its chat: the chat read again (a job's notice may have landed meanwhile),
// the messages appended, and the whole list written back.
export function saveExchange(chat, messages) {
  saving = saving.then(async () => {
    const chatId = await chat;
    if (!chatId) return;
    try {
      const current = await invoke('chats_load', { chatId });
      await invoke('chats_update', {
        args: { chatId, title: null, messages: current.messages.concat(messages) },
      });
    } catch (error) {
      listError.textContent = 'The conversation could not be saved: ' + visibleText(errorText(error));
    }
    await refreshList();
  });
  return saving;
}

// Whether the pane began with a saved chat: the turns the back end remembers for a page that was
// loaded again and that had ended are in it already.
let restoredChat = false;
export function startedFromSavedChat() { return restoredChat; }

// At start: the chat changed last is shown, unless a message sent meanwhile started another.
export const restored = (async () => {
  const chats = await refreshList();
  if (chats.length === 0 || openChatId || creating) return;
  try {
    const chat = await invoke('chats_load', { chatId: chats[0].id });
    if (openChatId || creating) return;
    showChat(chat, true);
    restoredChat = true;
  } catch (error) {
    listError.textContent = 'The last chat could not be opened: ' + visibleText(errorText(error));
  }
})();

// A job's notice lands in its chat on the back end; the list shows that chat as changed.
listen('zorvik:task-handoff', () => { refreshList(); });
