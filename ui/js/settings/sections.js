// The Settings sections that only the open view needs, in the order their parts join the page.
// settings.js loads this module the first time the owner opens the view. The Messaging
// services' parts join their panel in the order they are named here.
import './you.js';
import './full_control.js';
import './approvals.js';
import './sharing.js';
import './account.js';
import './microsoft.js';
import './telegram.js';
import './slack.js';
import './teams.js';
import './email_in.js';
import './mcp.js';
import './health.js';
import './troubleshooting.js';
import './secrets.js';
import './updates.js';
import './about.js';
import './feedback.js';
