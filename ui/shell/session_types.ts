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
  // Additions beside the record above; each is present only once it holds something.
  usage?: Record<string, RoleUsage>;
  models?: Record<string, RoleModel>;
  convergence?: ConvergencePoint[];
  singleAnswer?: SingleAnswer;
  budgetReached?: boolean;
  resumes?: number;
  // How often claim extraction fell back to splitting sentences (absent or 0: never), and why.
  extractionFallbacks?: number;
  extractionFallbackReason?: string;
}

// The requests of one role ("constructor", "devil", "teacher", "extraction", "summary",
// "singleAnswer"): counts the services reported and estimates from text lengths, kept apart; the
// cost in US dollars for the requests whose model had a price.
export interface RoleUsage {
  requests: number;
  inputTokens: number;
  outputTokens: number;
  estimatedInputTokens: number;
  estimatedOutputTokens: number;
  costUsd: number;
  unpricedRequests: number;
}

export interface RoleModel {
  service: string;
  model: string;
}

// The cluster entropy after one round, the threshold it was tested against, and whether the inner
// loop stopped after this round.
export interface ConvergencePoint {
  cycle: number;
  round: number;
  entropy: number | null;
  threshold: number;
  converged: boolean;
  loopEnded: boolean;
  claimCount: number;
}

export interface SingleAnswer {
  status: "running" | "done" | "error";
  text: string;
  score?: number | null;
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
