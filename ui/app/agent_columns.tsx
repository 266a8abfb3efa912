// The conversation: the constructor's column on the left, the critic's on the right, one bubble
// per turn. A streamed chunk changes one `MessageEntry`, and only its bubble draws again; the
// columns draw again only on a snapshot, and then every bubble whose message and streaming state
// did not change keeps its drawing. Within the bubble a chunk changes only the last block of the
// body (`ReplyBlocks`); the finished blocks keep their elements and their layout.

import { Component } from "preact";
import { useEffect, useMemo, useRef } from "preact/hooks";
import type { LiveSession, MessageEntry, SessionShape } from "../shell/live_session";
import { modelTooltipTemplate } from "../usage/texts";
import type { AgentNames } from "../shell/agent_names";
import type { ReplyBlocks } from "../shell/reply_blocks";
import { fillText } from "../shell/session_labels";
import type { RoleModel } from "../shell/session_types";
import { errorTemplate, roleLabels, roundCycleTemplate, thinking } from "../shell/texts";

interface BubbleProps {
  entry: MessageEntry;
  // The message is its agent's newest while that agent is active.
  lastOfActive: boolean;
  // The failure that ended the session in this turn: an empty turn shows it, not an empty bubble.
  failure?: string;
}

// Finished blocks stand in groups of this many, so that laying out a bubble again passes over a
// few groups rather than over every block of a long reply.
const blocksPerGroup = 16;

interface BlockGroupProps {
  blocks: readonly string[];
}

// A group of finished blocks, each its own element with its own text: drawn again only when a
// block joins it (or the body changed before it).
class BlockGroup extends Component<BlockGroupProps> {
  shouldComponentUpdate(next: BlockGroupProps): boolean {
    const blocks = this.props.blocks;
    return next.blocks.length !== blocks.length || next.blocks.some((text, index) => text !== blocks[index]);
  }

  render() {
    return (
      <div class="message__blocks">
        {this.props.blocks.map((text, index) => (
          <div class="message__block" key={index}>
            {text}
          </div>
        ))}
      </div>
    );
  }
}

interface FinishedBlocksProps {
  blocks: ReplyBlocks["finished"];
}

// The blocks no chunk changes, drawn again only when one is added or dropped.
class FinishedBlocks extends Component<FinishedBlocksProps> {
  shouldComponentUpdate(next: FinishedBlocksProps): boolean {
    return next.blocks !== this.props.blocks;
  }

  render() {
    const { blocks } = this.props;
    const groups = [];
    for (let start = 0; start < blocks.length; start += blocksPerGroup)
      groups.push(<BlockGroup key={start} blocks={blocks.slice(start, start + blocksPerGroup)} />);
    return groups;
  }
}

// The class form lets a bubble skip drawing when its column draws again (shouldComponentUpdate)
// and draw on its own message's changes alone.
export class MessageBubble extends Component<BubbleProps> {
  private unsubscribe: (() => void) | null = null;

  componentDidMount(): void {
    this.unsubscribe = this.props.entry.subscribe(() => this.forceUpdate());
  }

  componentDidUpdate(previous: BubbleProps): void {
    if (previous.entry !== this.props.entry) {
      this.unsubscribe?.();
      this.unsubscribe = this.props.entry.subscribe(() => this.forceUpdate());
    }
  }

  componentWillUnmount(): void {
    this.unsubscribe?.();
  }

  shouldComponentUpdate(next: BubbleProps): boolean {
    return next.entry !== this.props.entry || next.lastOfActive !== this.props.lastOfActive || next.failure !== this.props.failure;
  }

  render() {
    const { entry, lastOfActive, failure } = this.props;
    const streaming = lastOfActive && entry.text !== "";
    const failed = failure !== undefined && entry.text === "";
    return (
      <div class={streaming ? "message message--streaming" : "message"} data-testid="message" data-message-id={entry.id}>
        <div class="message__bubble" data-testid="message-body">
          <FinishedBlocks blocks={entry.blocks.finished} />
          {failed && (
            <div class="message__block message__failure" data-testid="message-failure">
              {fillText(errorTemplate, { errorMessage: failure })}
            </div>
          )}
          {(streaming || entry.blocks.last !== "") && (
            <div class="message__block">
              {entry.blocks.last}
              {streaming && <span class="message__caret" data-testid="caret" />}
            </div>
          )}
        </div>
        <div class="message__meta">
          {entry.signal !== null && (
            <span class="signal-badge" data-signal={entry.signal} data-testid="signal-badge">
              {entry.signalLabel ?? entry.signal}
            </span>
          )}
          <span class="message__position">{fillText(roundCycleTemplate, { round: entry.round + 1, cycle: entry.cycle + 1 })}</span>
        </div>
      </div>
    );
  }
}

interface AgentColumnProps {
  agent: "constructor" | "devil";
  name: string;
  messages: readonly MessageEntry[];
  active: boolean;
  live: LiveSession;
  // The model the agent's requests go to, once the session names it.
  model?: RoleModel | null;
  // The message of the session's last turn when the session failed, with the failure.
  failed?: { messageId: string; message: string } | null;
}

// The agent's model of a session record, when it names one.
export function agentModel(models: Record<string, RoleModel> | undefined, agent: "constructor" | "devil"): RoleModel | null {
  const model = models && typeof models === "object" && Object.hasOwn(models, agent) ? models[agent] : undefined;
  return model && typeof model.model === "string" && model.model !== "" ? model : null;
}

export function AgentColumn({ agent, name, messages, active, live, model, failed = null }: AgentColumnProps) {
  const body = useRef<HTMLDivElement>(null);

  // Follows the newest text: after every change of the session, once per frame at most.
  useEffect(() => {
    let frame = 0;
    const follow = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const element = body.current;
        if (element) element.scrollTo({ top: element.scrollHeight, behavior: "smooth" });
      });
    };
    follow();
    const unsubscribe = live.subscribeGrowth(follow);
    return () => {
      unsubscribe();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [live]);

  const last = messages.length - 1;
  return (
    <div class={`agent-column agent-column--${agent}`} data-testid={`column-${agent}`} data-active={active ? "true" : "false"}>
      <div class="agent-column__header">
        <span class={active ? "agent-column__dot agent-column__dot--active" : "agent-column__dot"} />
        <span class="agent-column__name" data-testid="column-name">
          {name}
        </span>
        <span class="agent-column__role">{roleLabels[agent]}</span>
        {model && (
          <span
            class="agent-column__model"
            data-testid="column-model"
            title={fillText(modelTooltipTemplate, { model: model.model, service: model.service })}
          >
            {model.model}
          </span>
        )}
      </div>
      <div class="agent-column__body" ref={body} data-testid="column-body">
        {active && messages.length === 0 ? (
          <div class="agent-column__thinking" data-testid="thinking">
            {thinking}
          </div>
        ) : (
          messages.map((entry, index) => (
            <MessageBubble
              key={entry.id}
              entry={entry}
              lastOfActive={active && index === last}
              failure={failed?.messageId === entry.id ? failed.message : undefined}
            />
          ))
        )}
      </div>
    </div>
  );
}

interface AgentColumnsProps {
  session: SessionShape;
  names: AgentNames | null;
  live: LiveSession;
}

export function AgentColumns({ session, names, live }: AgentColumnsProps) {
  // Split once per snapshot; a chunk does not reach this view.
  const [constructorMessages, devilMessages] = useMemo(() => {
    const constructor: MessageEntry[] = [];
    const devil: MessageEntry[] = [];
    for (const entry of session.messages) {
      if (entry.agent === "constructor") constructor.push(entry);
      else if (entry.agent === "devil") devil.push(entry);
    }
    return [constructor, devil];
  }, [session.messages]);
  const lastMessage = session.messages[session.messages.length - 1];
  const activeAgent = session.status === "running" ? (lastMessage?.agent ?? "constructor") : null;
  // A run that failed in a turn leaves that turn empty; the turn then says why.
  const failed = session.status === "error" && lastMessage ? { messageId: lastMessage.id, message: session.errorMessage ?? "" } : null;
  return (
    <div class="agent-columns" data-testid="agent-columns">
      <AgentColumn
        agent="constructor"
        name={names?.agentAName ?? ""}
        messages={constructorMessages}
        active={activeAgent === "constructor"}
        live={live}
        model={agentModel(session.models, "constructor")}
        failed={failed}
      />
      <AgentColumn
        agent="devil"
        name={names?.agentBName ?? ""}
        messages={devilMessages}
        active={activeAgent === "devil"}
        live={live}
        model={agentModel(session.models, "devil")}
        failed={failed}
      />
    </div>
  );
}
