// The agents' display names as the profiles give them, for the columns and the usage views.
export interface AgentNames {
  agentAName: string;
  agentBName: string;
}
