// Settings, Messaging, Telegram: a bot of the owner's own, made with @BotFather.
import { when } from './controls.js';
import { botChannel } from './bot_channel.js';

const botOf = (state) => (typeof state.botUsername === 'string' ? state.botUsername : '');

botChannel({
  id: 'telegram',
  name: 'Telegram',
  tokenLabel: 'Bot token from @BotFather',
  tokenHelp: 'In Telegram, write /newbot to @BotFather and paste the token it answers. '
    + 'It goes to the system keyring and is not shown here again.',
  switchLabel: 'Answer messages from Telegram',
  disconnectQuestion: 'Disconnect the bot? Its token is removed from the keyring and your Telegram chat is '
    + 'unpaired.',
  emptyToken: 'Paste the bot token first.',
  connectFailure: 'The bot was not connected: ',
  disconnectFailure: 'The bot was not disconnected: ',
  pairAgain: 'Pair another chat',
  connected: (state) => !!botOf(state),
  facts(state, connected) {
    if (!connected) {
      const lines = ['No bot is connected.'];
      if (state.legacyTokenRejected) lines.push('The bot token of an earlier setup was refused; connect the bot again.');
      return lines;
    }
    const lines = ['Bot: @' + botOf(state)];
    if (state.paired) lines.push('Paired with your Telegram chat.');
    else if (state.awaitingPairingCode) lines.push('Waiting for the pairing code from your Telegram chat.');
    else lines.push('Not paired yet: get a pairing code and send it to the bot.');
    if (state.enabled) {
      lines.push('On: Quillmere answers your Telegram chat.');
    } else {
      let off = 'Off: Quillmere does not read the bot\'s messages';
      if (typeof state.disabledReason === 'string' && state.disabledReason) off += ' (' + state.disabledReason + ')';
      if (Number.isInteger(state.disabledAtSecs)) off += ' since ' + when(state.disabledAtSecs * 1000);
      lines.push(off + '.');
    }
    if (state.competingReaderDetected) {
      lines.push('Another program reads this bot\'s messages too, so some never reach Quillmere. Stop it, or '
        + 'connect a bot of its own.');
    }
    return lines;
  },
  codeText: (state, code) => 'Send this code to @' + botOf(state) + ' in Telegram: ' + code
    + '. It works for 10 minutes.',
  connectedText: (state) => 'Connected to @' + botOf(state) + '. Now get a pairing code and send it to the bot.',
});
