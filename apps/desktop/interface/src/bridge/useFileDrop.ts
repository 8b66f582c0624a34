import { useEffect, useRef, useState } from 'react';
import { currentBackend, ShellBackend } from './backend';

/**
 * Watches file drops on the current window while `enabled`. With the shell the drop carries
 * full paths; in a plain browser only bare file names are known.
 */
export function useFileDrop(enabled: boolean, onDrop: (paths: string[]) => void): boolean {
  const [dragging, setDragging] = useState(false);
  const dropRef = useRef(onDrop);
  dropRef.current = onDrop;

  useEffect(() => {
    if (!enabled) return;
    const backend = currentBackend();
    const subscribe = backend instanceof ShellBackend ? backend.fileDrop : undefined;
    if (subscribe) {
      let live = true;
      let undo: (() => void) | null = null;
      subscribe((drop) => {
        if (drop.type === 'enter' || drop.type === 'over') setDragging(true);
        else if (drop.type === 'leave') setDragging(false);
        else {
          setDragging(false);
          if (drop.paths.length > 0) dropRef.current(drop.paths);
        }
      }).then(
        (u) => {
          // A registration that completes after the watch ended is undone at once.
          if (live) undo = u;
          else u();
        },
        () => {},
      );
      return () => {
        live = false;
        undo?.();
      };
    }
    const over = (e: DragEvent) => {
      e.preventDefault();
      setDragging(true);
    };
    const leave = () => setDragging(false);
    const drop = (e: DragEvent) => {
      e.preventDefault();
      setDragging(false);
      const files = Array.from(e.dataTransfer?.files ?? []).map((f) => f.name);
      if (files.length > 0) dropRef.current(files);
    };
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, [enabled]);

  return dragging;
}
