export interface HistoryRow {
  session_id: string;
  title: string;
  path: string;
}

export interface Message {
  role: string;
  content: string;
  created_at: string;
  streaming?: boolean;
}

export interface Conversation {
  id: string;
  title: string | null;
  summary: string | null;
  messages: Message[];
  created_at: string;
  updated_at: string;
}

export interface IndexStats {
  total_chunks: number;
  by_source_type: [string, number][];
}

export interface IngestSummary {
  total_chunks: number;
  files_processed: number;
}

export interface StreamTokenPayload {
  session_id: string;
  token: string;
}
