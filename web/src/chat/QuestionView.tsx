import { CopyButton } from './markdown';
import { splitQuestionSections } from './sections';

export function QuestionView({ raw }: { raw: string }) {
  return (
    <div className="question-view">
      {splitQuestionSections(raw).map((section, i) => (
        <div key={i} className="question-view__section">
          {section.title && <h3 className="question-view__title">{section.title}</h3>}
          <div className="question-view__blocks">
            {section.blocks.map((block, j) =>
              block.type === 'text' ? (
                <p key={j} className="question-view__text">{block.content}</p>
              ) : (
                <div key={j} className="question-view__code">
                  <CopyButton text={block.content} always={false} />
                  <pre>{block.content}</pre>
                </div>
              ),
            )}
          </div>
        </div>
      ))}
    </div>
  );
}
