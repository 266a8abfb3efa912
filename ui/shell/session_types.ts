// The live session as the core sends it (docs/bridge.md, "Session patches"): the records are the
// bridge's declaration (src/host/bridge_contract.json); the page draws them and sends intents, and
// never works anything out of them that the core decides.

export type {
  AgentMessage,
  AppendPatch,
  ConvergencePoint,
  RoleModel,
  RoleUsage,
  Session,
  SessionPatch,
  SingleAnswer,
  SnapshotPatch,
  TeacherFeedback,
} from "./bridge_contract";

export type AgentKey = "constructor" | "devil";
