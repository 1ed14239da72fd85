// The shared page state: every component reads it, the actions write it.
import type { HistoryRow, IndexStats, Message } from './types';

export interface PageState {
  sessions: HistoryRow[];
  activeSession: string | null;
  messages: Message[];
  isLoading: boolean;
  isIngesting: boolean;
  useVell: boolean;
  errorMessage: string;
  indexStats: IndexStats;
}

function initial(): PageState {
  return {
    sessions: [],
    activeSession: null,
    messages: [],
    isLoading: false,
    isIngesting: false,
    useVell: true,
    errorMessage: '',
    indexStats: { total_chunks: 0, by_source_type: [] },
  };
}

export const page: PageState = $state(initial());

/** Back to the start state (a fresh page); used between tests. */
export function resetPage(): void {
  Object.assign(page, initial());
}
