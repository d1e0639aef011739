// The Settings sections that only the open view needs, in the order their parts join the page.
// settings.js loads this module the first time the owner opens the view. Health loads with the
// page, as its breaker banner shows over the conversation, and so do the Messaging services,
// whose parts join their panel in the order the page names them.
import './you.js';
import './full_control.js';
import './approvals.js';
import './sharing.js';
import './account.js';
import './microsoft.js';
import './mcp.js';
import './troubleshooting.js';
import './secrets.js';
import './updates.js';
import './about.js';
import './feedback.js';
