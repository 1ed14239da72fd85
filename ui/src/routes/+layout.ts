// A client-side page only: nothing is rendered ahead of time.
export const ssr = false;
export const prerender = false;
