// Settings, Messaging, Slack: a Slack app of the owner's own, installed in their workspace.
import { botChannel } from './bot_channel.js';

botChannel({
  id: 'slack',
  name: 'Slack',
  tokenLabel: 'Bot User OAuth Token (starts with xoxb-)',
  tokenHelp: 'Install your Slack app in the workspace, then copy the token from its OAuth & Permissions page. '
    + 'It goes to the system keyring and is not shown here again.',
  switchLabel: 'Answer messages from Slack',
  disconnectQuestion: 'Disconnect Slack? Its token is removed from the keyring and you are unpaired.',
  emptyToken: 'Paste the token first.',
  connectFailure: 'Slack was not connected: ',
  disconnectFailure: 'Slack was not disconnected: ',
  pairAgain: 'Pair again',
  connected: (state) => typeof state.teamId === 'string' && !!state.teamId,
  facts(state, connected) {
    if (!connected) return ['No workspace is connected.'];
    const workspace = typeof state.teamName === 'string' && state.teamName ? state.teamName : state.teamId;
    const lines = ['Workspace: ' + workspace];
    if (state.paired) {
      lines.push('Paired with your Slack account' + (state.ownerUserId ? ' (' + state.ownerUserId + ')' : '') + '.');
    } else if (state.awaitingPairingCode) {
      lines.push('Waiting for the pairing code in a direct message to the app.');
    } else {
      lines.push('Not paired yet: get a pairing code and send it to the app.');
    }
    lines.push(state.enabled ? 'On: Quillmere answers your direct messages to the app.'
      : 'Off: Quillmere does not read the app\'s messages.');
    return lines;
  },
  codeText: (state, code) => 'Send this code to the app in a direct message in Slack: ' + code
    + '. It works for 10 minutes.',
  connectedText: () => 'Connected. Now get a pairing code and send it to the app.',
});
