// The live session as the core sends it (docs/bridge.md, "Session patches"). The page draws these
// records and sends intents; it never works anything out of them that the core decides.

export type AgentKey = "constructor" | "devil";

export interface AgentMessage {
  id: string;
  agent: string;
  text: string;
  cycle: number;
  round: number;
  timestamp: number;
  // What the bubble shows of `text`, and the signal token with its badge label (or null).
  body: string;
  signal: string | null;
  signalLabel: string | null;
}

// A teacher evaluation in the teacher's own terms: any member may be missing or of another type
// than asked for, and the score may be null (not a number).
export interface TeacherFeedback {
  score?: unknown;
  breakdown?: unknown;
  approved?: unknown;
  feedbackText?: unknown;
  missingAspects?: unknown;
  cycle?: number;
}

export interface Session {
  id: string;
  problem: string;
  status: string;
  currentCycle: number;
  currentRound: number;
  messages: AgentMessage[];
  currentSolution: string;
  teacherFeedbacks: TeacherFeedback[];
  finalScore: number | null;
  terminationReason: string;
  argumentCount: number;
  sessionPath: string;
  errorMessage?: string;
}

export interface SnapshotPatch {
  seq: number;
  op: "snapshot";
  session: Session | null;
  extensionPending: boolean;
}

export interface AppendPatch {
  seq: number;
  op: "append";
  messageId: string;
  text: string;
  // The body keeps its first `bodyFrom` UTF-16 code units and continues with `bodyTail`.
  bodyFrom: number;
  bodyTail: string;
  signal: string | null;
  signalLabel: string | null;
}

export type SessionPatch = SnapshotPatch | AppendPatch;
