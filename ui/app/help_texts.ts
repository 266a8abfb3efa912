// The help panel's texts in German and English, one record per language of the same shape. The
// German texts are copied character for character from the product's description (copy a new one
// the same way, never retype it); the English ones state the same facts. The principles' German
// descriptions and the long English texts are ours.

export type HelpLanguage = "de" | "en";
export type HelpSection = "setup" | "how" | "goals" | "examples";

export interface HelpTexts {
  title: string;
  // The language button's label: the name of the other language.
  langToggle: string;
  nav: Record<HelpSection, string>;
  // The footer button.
  close: string;
  setup: {
    heading: string;
    steps: { n: string; title: string; body: string; tip: string }[];
    extraHeading: string;
    extras: { label: string; desc: string }[];
  };
  how: {
    heading: string;
    intro: string;
    phases: { icon: string; title: string; desc: string }[];
    signals: { heading: string; items: { chip: string; color: string; desc: string }[] };
  };
  goals: {
    heading: string;
    vision: string;
    principles: { title: string; desc: string }[];
  };
  examples: {
    heading: string;
    intro: string;
    groups: { category: string; color: string; items: string[] }[];
  };
}

// The sections in the order of the navigation; the first is shown at opening.
export const helpSections: readonly HelpSection[] = ["setup", "how", "goals", "examples"];

// Stands before every tip of a setup step.
export const tipPrefix = "💡 ";
// Between an extra's label and its description.
export const labelSeparator = ": ";
// An example question is enclosed in these two marks, in both languages.
export const questionOpen = "„";
export const questionClose = '"';

export const helpTexts: Record<HelpLanguage, HelpTexts> = {
  de: {
    "title": "Hilfe & Dokumentation",
    "langToggle": "English",
    "nav": {
      "setup": "Einrichtung",
      "how": "So funktioniert's",
      "goals": "Ziele & Philosophie",
      "examples": "Anwendungsbeispiele"
    },
    "close": "Schließen",
    "setup": {
      "heading": "Einrichtung in 3 Schritten",
      "steps": [
        {
          "n": "1",
          "title": "KI-Anbieter konfigurieren",
          "body": "Öffne die Einstellungen über das Zahnrad-Symbol unten links. Wähle deinen bevorzugten Anbieter (OpenAI, Anthropic Claude, Google Gemini, OpenRouter oder Ollama) und trage deinen API-Key ein. Wähle das gewünschte Modell und stelle die maximale Token-Anzahl ein.",
          "tip": "Für beste Ergebnisse empfehlen wir GPT-4o, Claude 3.7 Sonnet oder Gemini 2.0 Pro."
        },
        {
          "n": "2",
          "title": "Agenten-Profile anpassen",
          "body": "In den Einstellungen unter „Agenten-Profile\" kannst du für Agent A (Konstrukteur) und Agent B (Advocatus Diaboli) eigene Profile vergeben. Jedes Profil hat einen eigenen System-Prompt, Temperatur und Token-Limit. Gib den Agenten auch individuelle Namen.",
          "tip": "Kombiniere unterschiedliche Profile – z. B. „Analytiker\" als Konstrukteur und „Visionär\" als Herausforderer – für besonders produktive Diskussionen."
        },
        {
          "n": "3",
          "title": "Diskussion starten",
          "body": "Gib dein Problem oder deine Fragestellung in das Eingabefeld ein und klicke auf „Diskussion starten\". Die KI-Agenten beginnen sofort zu arbeiten. Du kannst den Fortschritt live verfolgen und bei Bedarf weitere Runden hinzufügen oder die Diskussion abbrechen.",
          "tip": "Je konkreter und detaillierter die Problemstellung, desto präziser und nützlicher werden die erarbeiteten Lösungen."
        }
      ],
      "extraHeading": "Optionale Einstellungen",
      "extras": [
        {
          "label": "Journal aktivieren",
          "desc": "Speichert jede Session als strukturierte Markdown-Datei. Aktivierbar in den Einstellungen unter „Ausgabe\"."
        },
        {
          "label": "Wissensbasis",
          "desc": "Die App lernt aus vergangenen Sessions. Relevantes Vorwissen wird automatisch in neue Diskussionen eingespeist. Einsehbar über das Gehirn-Symbol unten links."
        },
        {
          "label": "Runden & Zyklen",
          "desc": "Passe in den Einstellungen an, wie viele Diskussionsrunden und Überarbeitungszyklen durchgeführt werden sollen."
        }
      ]
    },
    "how": {
      "heading": "So funktioniert Korrin",
      "intro": "Korrin nutzt ein mehrstufiges KI-Diskussionsverfahren, bei dem zwei Agenten iterativ eine optimale Lösung erarbeiten.",
      "phases": [
        {
          "icon": "🔵",
          "title": "Konstrukteur (Agent A)",
          "desc": "Entwickelt und verfeinert kontinuierlich einen Lösungsvorschlag. Baut auf dem bisherigen Diskussionsstand auf und integriert Kritik des Herausforderers."
        },
        {
          "icon": "🔴",
          "title": "Advocatus Diaboli (Agent B)",
          "desc": "Hinterfragt kritisch jeden Vorschlag des Konstrukteurs. Sucht gezielt nach Schwachstellen, Lücken und alternativen Perspektiven."
        },
        {
          "icon": "🟡",
          "title": "Lehrer-Evaluation",
          "desc": "Nach jeder Diskussionsrunde bewertet ein unabhängiger Lehrer-Agent die erarbeitete Lösung nach fünf Kriterien: Vollständigkeit, Umsetzbarkeit, Robustheit, Tiefe und Konsistenz."
        },
        {
          "icon": "🟢",
          "title": "Wissensbasis",
          "desc": "Alle validierten Argumente werden lokal gespeichert und bei ähnlichen Problemen in zukünftigen Sessions automatisch eingespeist – das System lernt mit der Zeit."
        }
      ],
      "signals": {
        "heading": "Agenten-Signale",
        "items": [
          {
            "chip": "Lösung bereit",
            "color": "#30d158",
            "desc": "Agent A signalisiert: Die aktuelle Lösung ist ausgereift genug zur Bewertung."
          },
          {
            "chip": "Keine Einwände mehr",
            "color": "#0a84ff",
            "desc": "Agent B hat keine weiteren kritischen Punkte – Konsens erreicht."
          },
          {
            "chip": "Hinterfragt",
            "color": "#ff453a",
            "desc": "Agent B hat konkrete Einwände und fordert Überarbeitung."
          },
          {
            "chip": "Denkt weiter",
            "color": "#ff9f0a",
            "desc": "Agent A elaboriert und vertieft die Lösung."
          }
        ]
      }
    },
    "goals": {
      "heading": "Ziele & Philosophie",
      "vision": "Korrin ist mehr als ein KI-Chatbot. Es ist ein strukturiertes Denkwerkzeug, das die Qualität von KI-generierten Lösungen durch systematischen Widerspruch und Iteration drastisch verbessert.",
      "principles": [
        {
          "title": "Adversariales Denken",
          "desc": "Das Prinzip des Advocatus Diaboli ist Jahrhunderte alt. Gute Ideen überstehen Kritik – schlechte werden verbessert oder verworfen."
        },
        {
          "title": "Iterative Verbesserung",
          "desc": "Eine einzelne Modellantwort ist selten optimal. Mehrere Runden und Bewertungszyklen führen zu tieferen, robusteren Lösungen."
        },
        {
          "title": "Transparente Qualitätssicherung",
          "desc": "Jede Lösung wird nach festgelegten Kriterien bewertet, sodass du siehst, wie gut sie wirklich ist."
        },
        {
          "title": "Akkumuliertes Wissen",
          "desc": "Das System wird mit jeder Session klüger. Bewährte Argumente fließen in ähnliche Probleme ein."
        }
      ]
    },
    "examples": {
      "heading": "Anwendungsbeispiele",
      "intro": "Korrin eignet sich besonders für komplexe, vielschichtige Fragestellungen ohne eindeutige Antwort.",
      "groups": [
        {
          "category": "Technologie & Software",
          "color": "#0a84ff",
          "items": [
            "Welche Datenbankarchitektur eignet sich für eine hochskalierbare SaaS-Plattform mit 1 Mio. Nutzern?",
            "Wie sollte eine Microservices-Architektur für ein E-Commerce-Backend aufgebaut sein?",
            "Welche KI-Strategie sollte ein mittelständisches Unternehmen in den nächsten 3 Jahren verfolgen?"
          ]
        },
        {
          "category": "Business & Strategie",
          "color": "#30d158",
          "items": [
            "Wie kann ein stationärer Einzelhändler erfolgreich in den Online-Handel einsteigen?",
            "Welches Preismodell ist für ein B2B-SaaS-Produkt am nachhaltigsten?",
            "Wie sollte ein Startup seine erste Fundraising-Runde strukturieren?"
          ]
        },
        {
          "category": "Wissenschaft & Forschung",
          "color": "#ff9f0a",
          "items": [
            "Welche Methodik eignet sich am besten für eine qualitative Studie über Remote-Work-Produktivität?",
            "Wie kann maschinelles Lernen in der Frühdiagnose von seltenen Krankheiten eingesetzt werden?",
            "Welche ethischen Rahmenbedingungen braucht der Einsatz von KI im Bildungswesen?"
          ]
        },
        {
          "category": "Produkt & Design",
          "color": "#ff453a",
          "items": [
            "Wie sollte das Onboarding-Erlebnis für eine komplexe Profi-Software gestaltet sein?",
            "Welche Features sollte eine Produktivitäts-App priorisieren, um maximalen Nutzwert zu bieten?",
            "Wie kann ein Design-System für ein multinationales Unternehmen konsistent gehalten werden?"
          ]
        }
      ]
    }
  },
  en: {
    "title": "Help & Documentation",
    "langToggle": "Deutsch",
    "nav": {
      "setup": "Setup",
      "how": "How It Works",
      "goals": "Goals & Philosophy",
      "examples": "Use Cases"
    },
    "close": "Close",
    "setup": {
      "heading": "Setup in 3 Steps",
      "steps": [
        {
          "n": "1",
          "title": "Configure AI Provider",
          "body": "Open the settings with the gear icon at the bottom left. Choose your preferred provider (OpenAI, Anthropic Claude, Google Gemini, OpenRouter or Ollama) and enter your API key. Choose the model you want and set the maximum number of tokens.",
          "tip": "For the best results we recommend GPT-4o, Claude 3.7 Sonnet or Gemini 2.0 Pro."
        },
        {
          "n": "2",
          "title": "Customize Agent Profiles",
          "body": "In the settings under \"Agent Profiles\" you can assign profiles of your own to Agent A (Constructor) and Agent B (Devil's Advocate). Each profile has its own system prompt, temperature and token limit. Give the agents names of their own, too.",
          "tip": "Combine different profiles – e.g. \"Analytiker\" as the constructor and \"Visionär\" as the challenger – for especially productive discussions."
        },
        {
          "n": "3",
          "title": "Start a Discussion",
          "body": "Enter your problem or question in the input field and click \"Start Discussion\". The AI agents start working at once. You can follow the progress live and, when needed, add more rounds or stop the discussion.",
          "tip": "The more concrete and detailed the problem statement, the more precise and useful the solutions worked out."
        }
      ],
      "extraHeading": "Optional Settings",
      "extras": [
        {
          "label": "Enable Journal",
          "desc": "Saves every session as a structured Markdown file. Can be switched on in the settings under \"Output\"."
        },
        {
          "label": "Knowledge Base",
          "desc": "The app learns from past sessions. Relevant prior knowledge is fed into new discussions automatically. Viewable via the brain icon at the bottom left."
        },
        {
          "label": "Rounds & Cycles",
          "desc": "Set in the settings how many discussion rounds and revision cycles are run."
        }
      ]
    },
    "how": {
      "heading": "How Korrin Works",
      "intro": "Korrin uses a multi-stage AI discussion process in which two agents iteratively work out an optimal solution.",
      "phases": [
        {
          "icon": "🔵",
          "title": "Constructor (Agent A)",
          "desc": "Continuously develops and refines a proposed solution. Builds on the state of the discussion so far and integrates the challenger's criticism."
        },
        {
          "icon": "🔴",
          "title": "Devil's Advocate (Agent B)",
          "desc": "Critically questions every proposal of the constructor. Looks specifically for weaknesses, gaps and alternative perspectives."
        },
        {
          "icon": "🟡",
          "title": "Teacher Evaluation",
          "desc": "After every discussion round an independent teacher agent evaluates the solution worked out by five criteria: completeness, feasibility, robustness, depth and consistency."
        },
        {
          "icon": "🟢",
          "title": "Knowledge Base",
          "desc": "All validated arguments are stored locally and fed automatically into future sessions on similar problems – the system learns over time."
        }
      ],
      "signals": {
        "heading": "Agent Signals",
        "items": [
          {
            "chip": "Solution Ready",
            "color": "#30d158",
            "desc": "Agent A signals: the current solution is mature enough to be evaluated."
          },
          {
            "chip": "No More Objections",
            "color": "#0a84ff",
            "desc": "Agent B has no further critical points – consensus reached."
          },
          {
            "chip": "Challenging",
            "color": "#ff453a",
            "desc": "Agent B has concrete objections and asks for a revision."
          },
          {
            "chip": "Elaborating",
            "color": "#ff9f0a",
            "desc": "Agent A is elaborating and deepening the solution."
          }
        ]
      }
    },
    "goals": {
      "heading": "Goals & Philosophy",
      "vision": "Korrin is more than an AI chatbot. It is a structured thinking tool that drastically improves the quality of AI-generated solutions through systematic contradiction and iteration.",
      "principles": [
        {
          "title": "Adversarial Thinking",
          "desc": "The devil's advocate principle is centuries old. Good ideas survive criticism – bad ones are improved or discarded."
        },
        {
          "title": "Iterative Improvement",
          "desc": "A single model answer is rarely optimal. Several rounds and evaluation cycles lead to deeper, more robust solutions."
        },
        {
          "title": "Transparent Quality Assurance",
          "desc": "Every solution is scored by defined criteria, so you see how good it really is."
        },
        {
          "title": "Accumulated Knowledge",
          "desc": "The system grows wiser with every session. Proven arguments flow into similar problems."
        }
      ]
    },
    "examples": {
      "heading": "Use Cases",
      "intro": "Korrin is especially suited to complex, multi-layered questions without a clear-cut answer.",
      "groups": [
        {
          "category": "Technology & Software",
          "color": "#0a84ff",
          "items": [
            "Which database architecture suits a highly scalable SaaS platform with 1 million users?",
            "How should a microservices architecture for an e-commerce backend be built?",
            "Which AI strategy should a mid-sized company pursue over the next 3 years?"
          ]
        },
        {
          "category": "Business & Strategy",
          "color": "#30d158",
          "items": [
            "How can a brick-and-mortar retailer successfully move into online retail?",
            "Which pricing model is the most sustainable for a B2B SaaS product?",
            "How should a startup structure its first fundraising round?"
          ]
        },
        {
          "category": "Science & Research",
          "color": "#ff9f0a",
          "items": [
            "Which methodology is best suited to a qualitative study of remote-work productivity?",
            "How can machine learning be used in the early diagnosis of rare diseases?",
            "What ethical framework does the use of AI in education need?"
          ]
        },
        {
          "category": "Product & Design",
          "color": "#ff453a",
          "items": [
            "How should the onboarding experience for complex professional software be designed?",
            "Which features should a productivity app prioritise to offer the most value?",
            "How can a design system be kept consistent across a multinational company?"
          ]
        }
      ]
    }
  },
};
