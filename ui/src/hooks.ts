import type { Reroute } from '@sveltejs/kit';

// The page has one route. The window opens it as /index.html, and a relative link in a reply
// must not swap the page for an error page: every path shows the one page.
export const reroute: Reroute = () => '/';
