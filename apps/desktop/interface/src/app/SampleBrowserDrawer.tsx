// The sample browser's sheet; its contents come later.
import { translate, useLanguage } from '../i18n/runtime';
import { useSampleBrowser } from '../store/sampleBrowser';
import { EmptyState } from '../ui/containers';
import { FolderOpen } from '../ui/icons';
import { Sheet } from '../ui/Modal';

export function SampleBrowserDrawer() {
  useLanguage();
  const { open, closeBrowser } = useSampleBrowser();
  return (
    <Sheet open={open} onClose={closeBrowser} title={translate('samples.dialog')} width={520}>
      <EmptyState
        icon={<FolderOpen aria-hidden />}
        title={translate('samples.title')}
        description={translate('samples.empty.noSelection')}
      />
    </Sheet>
  );
}
