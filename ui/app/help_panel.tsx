// The help panel: what Korrin does and how to use it, in German and English. It only shows text.
// Its language and section live in the panel, so every opening starts again in German on the
// setup section; it closes by its "✕", its footer button and Escape.

import { useState } from "preact/hooks";
import {
  helpSections,
  helpTexts,
  labelSeparator,
  questionClose,
  questionOpen,
  tipPrefix,
  type HelpLanguage,
  type HelpSection,
  type HelpTexts,
} from "./help_texts";
import { CheckIcon, GlobeIcon, InfoIcon } from "../shell/icons";
import { PanelOverlay } from "../shell/panel_frame";
import { panelCloseSymbol } from "../shell/texts";

const overlayDim = 0.65;

function SetupSection({ texts }: { texts: HelpTexts["setup"] }) {
  return (
    <>
      <h2 class="help__heading">{texts.heading}</h2>
      {texts.steps.map((step) => (
        <div class="help__card help__step" key={step.n} data-testid="help-step">
          <span class="help__step-number">{step.n}</span>
          <div class="help__step-text">
            <div class="help__step-title">{step.title}</div>
            <p class="help__step-body">{step.body}</p>
            <p class="help__tip">
              {tipPrefix}
              {step.tip}
            </p>
          </div>
        </div>
      ))}
      <h3 class="help__subheading">{texts.extraHeading}</h3>
      {texts.extras.map((extra) => (
        <div class="help__extra" key={extra.label} data-testid="help-extra">
          <span class="help__dot" />
          <p>
            <b>{extra.label}</b>
            {labelSeparator}
            {extra.desc}
          </p>
        </div>
      ))}
    </>
  );
}

function HowSection({ texts }: { texts: HelpTexts["how"] }) {
  return (
    <>
      <h2 class="help__heading">{texts.heading}</h2>
      <p class="help__intro">{texts.intro}</p>
      <div class="help__phases">
        {texts.phases.map((phase) => (
          <div class="help__card help__phase" key={phase.title} data-testid="help-phase">
            <span class="help__phase-icon">{phase.icon}</span>
            <div class="help__phase-title">{phase.title}</div>
            <p class="help__phase-desc">{phase.desc}</p>
          </div>
        ))}
      </div>
      <h3 class="help__subheading">{texts.signals.heading}</h3>
      {texts.signals.items.map((signal) => (
        <div class="help__signal" key={signal.chip} data-testid="help-signal">
          <span
            class="help__chip"
            style={{ color: signal.color, background: `${signal.color}18`, borderColor: `${signal.color}40` }}
          >
            {signal.chip}
          </span>
          <p>{signal.desc}</p>
        </div>
      ))}
    </>
  );
}

function GoalsSection({ texts }: { texts: HelpTexts["goals"] }) {
  return (
    <>
      <h2 class="help__heading">{texts.heading}</h2>
      <p class="help__vision">{texts.vision}</p>
      {texts.principles.map((principle) => (
        <div class="help__principle" key={principle.title} data-testid="help-principle">
          <span class="help__principle-mark">
            <CheckIcon size={18} />
          </span>
          <div>
            <div class="help__principle-title">{principle.title}</div>
            <p class="help__principle-desc">{principle.desc}</p>
          </div>
        </div>
      ))}
    </>
  );
}

function ExamplesSection({ texts }: { texts: HelpTexts["examples"] }) {
  return (
    <>
      <h2 class="help__heading">{texts.heading}</h2>
      <p class="help__intro">{texts.intro}</p>
      {texts.groups.map((group) => (
        <div class="help__group" key={group.category} data-testid="help-group">
          <div class="help__category" style={{ color: group.color }}>
            {group.category}
          </div>
          {group.items.map((question) => (
            <p class="help__question" key={question} style={{ borderLeftColor: group.color }} data-testid="help-question">
              {questionOpen}
              {question}
              {questionClose}
            </p>
          ))}
        </div>
      ))}
    </>
  );
}

function SectionView({ section, texts }: { section: HelpSection; texts: HelpTexts }) {
  switch (section) {
    case "setup":
      return <SetupSection texts={texts.setup} />;
    case "how":
      return <HowSection texts={texts.how} />;
    case "goals":
      return <GoalsSection texts={texts.goals} />;
    case "examples":
      return <ExamplesSection texts={texts.examples} />;
  }
}

export function HelpPanel({ level, onClose }: { level: number; onClose: () => void }) {
  const [language, setLanguage] = useState<HelpLanguage>("de");
  const [section, setSection] = useState<HelpSection>("setup");
  const texts = helpTexts[language];
  return (
    <PanelOverlay level={level} dim={overlayDim} testId="help-panel" onEscape={onClose}>
      <div class="panel-frame help" role="dialog" aria-label={texts.title} lang={language} data-language={language}>
        <div class="help__header">
          <span class="help__info">
            <InfoIcon size={20} />
          </span>
          <span class="help__title" data-testid="help-title">
            {texts.title}
          </span>
          <span class="help__gap" />
          <button
            type="button"
            class="help__language"
            data-testid="help-language"
            onClick={() => setLanguage(language === "de" ? "en" : "de")}
          >
            <GlobeIcon size={13} />
            {texts.langToggle}
          </button>
          <button type="button" class="help__close" data-testid="help-close" aria-label={texts.close} onClick={onClose} data-panel-close>
            {panelCloseSymbol}
          </button>
        </div>
        <div class="help__body">
          <nav class="help__nav">
            {helpSections.map((key) => (
              <button
                type="button"
                key={key}
                class={key === section ? "help__nav-button help__nav-button--chosen" : "help__nav-button"}
                aria-current={key === section ? "true" : undefined}
                data-section={key}
                onClick={() => setSection(key)}
              >
                {texts.nav[key]}
              </button>
            ))}
          </nav>
          <div class="help__content" data-testid="help-content" data-section={section} key={section}>
            <SectionView section={section} texts={texts} />
          </div>
        </div>
        <div class="help__footer">
          <button type="button" class="help__done" data-testid="help-done" onClick={onClose}>
            {texts.close}
          </button>
        </div>
      </div>
    </PanelOverlay>
  );
}
