// Leaf-cell surfaces. h holds the corner heights (h00, h10, h01, h11) of the patch at `cell` with
// side `scale`; e is the parameter interval of the ray inside the cell.
#if defined(PRIM_SURF)||defined(PRIM_BICUBIC)
float bl_surface(vec2 p,vec2 cell,vec4 h,float scale){
  vec2 u=(p-cell)/scale;
  return mix(mix(h.x,h.y,u.x),mix(h.z,h.w,u.x),u.y);
}
// Ray height above the bilinear surface at distance t.
float bl_above(vec3 o,vec3 dir,vec2 cell,vec4 h,float scale,float t){
  return o.z+dir.z*t-bl_surface(o.xy+dir.xy*t,cell,h,scale);
}
// Along the ray the height difference is a quadratic; after isolating its extremum the sign at
// both ends decides, and a bisection finds the entry. Returns (s0, s1) and the narrowed interval.
vec2 bl_signs(vec3 o,vec3 dir,inout vec2 e,vec2 cell,vec4 h,float scale){
  float d0=bl_above(o,dir,cell,h,scale,e.x);
  float d1=bl_above(o,dir,cell,h,scale,e.y);
  float d2=bl_above(o,dir,cell,h,scale,2.0*e.x-e.y);
  float s0=sign(d0),s1=sign(d1);
  if(s0<0.0) return vec2(s0,-1.0);
  float A=d0,B=0.5*(d1-d2),C=d1-A-B;
  if(B*(B+2.0*C)<0.0){
    float u=-B/(2.0*C);
    float dm=A+u*(B+C*u);
    float tm=e.x+u*(e.y-e.x);
    if(dm<0.0){e.y=tm;s1=sign(dm);}else{e.x=tm;s0=sign(dm);}
  }
  return vec2(s0,s1);
}
bool ray_vs_prim(vec3 o,vec3 dir,inout vec2 e,inout vec3 n,vec2 cell,vec4 h,float scale,inout vec3 target){
  vec2 r=e;
  vec2 sg=bl_signs(o,dir,r,cell,h,scale);
  if(sg.x<0.0) return true;
  if(sg.y>=0.0) return false;
  for(int i=0;i<15;i++){float m=0.5*(r.x+r.y);if(bl_above(o,dir,cell,h,scale,m)>=0.0)r.x=m;else r.y=m;}
  e.x=r.x;
  vec3 p=o+dir*r.x;
  vec2 u=clamp((p.xy-cell)/scale,0.0,1.0);
  float dx=mix(h.y-h.x,h.w-h.z,u.y);
  float dy=mix(h.z-h.x,h.w-h.y,u.x);
  n=normalize(vec3(-dx,-dy,scale));
  target=p;
  return true;
}
float ray_vs_prim_shadow(vec3 o,vec3 dir,vec2 e,vec2 cell,vec4 h,float scale){
  vec2 sg=bl_signs(o,dir,e,cell,h,scale);
  return (sg.x>=0.0&&sg.y>=0.0)?1.0:0.0;
}
#endif
#ifdef PRIM_POLY
// Two triangles split along the diagonal (0,0)-(s,s); the solid is the union of the half-spaces
// below both planes in a valley, their intersection on a ridge.
void poly_planes(vec2 cell,vec4 h,float scale,out vec4 p0,out vec4 p1,out float sigma){
  vec3 n0=vec3(h.x-h.y,h.x-h.z,scale);
  vec3 n1=vec3(h.z-h.w,h.y-h.w,scale);
  p0=vec4(n0,-dot(n0,vec3(cell,h.x)));
  p1=vec4(n1,-dot(n1,vec3(cell+scale,h.w)));
  sigma=plane_dist(p0,vec3(cell+scale,h.w))>=0.0?1.0:-1.0;
}
vec2 poly_solid(vec3 o,vec3 dir,vec2 e,vec2 cell,vec4 h,float scale,out vec4 p0,out vec4 p1,out float c0,out float c1){
  float sigma;
  poly_planes(cell,h,scale,p0,p1,sigma);
  vec2 i0=ray_vs_plane_ia(o,dir,e,p0,c0);
  vec2 i1=ray_vs_plane_ia(o,dir,e,p1,c1);
  return sigma*ia_union(sigma*i0,sigma*i1);
}
// 12 halvings of (d-1, d) keeping the start above the plane.
float plane_i(vec4 plane,vec3 o,vec3 dir,float d){
  vec2 r=vec2(d-1.0,d);
  for(int i=0;i<12;i++){float m=0.5*(r.x+r.y);if(plane_dist(plane,o+dir*m)>=0.0)r.x=m;else r.y=m;}
  return r.x;
}
bool ray_vs_prim(vec3 o,vec3 dir,inout vec2 e,inout vec3 n,vec2 cell,vec4 h,float scale,inout vec3 target){
  vec4 p0,p1;float c0,c1;
  vec2 s=poly_solid(o,dir,e,cell,h,scale,p0,p1,c0,c1);
  if(ia_is_empty(s)) return false;
  if(s.x>e.x&&s.x==c0){n=normalize(p0.xyz);s.x=plane_i(p0,o,dir,s.x);}
  else if(s.x>e.x&&s.x==c1){n=normalize(p1.xyz);s.x=plane_i(p1,o,dir,s.x);}
  e.x=s.x;
  target=o+dir*s.x;
  return true;
}
float ray_vs_prim_shadow(vec3 o,vec3 dir,vec2 e,vec2 cell,vec4 h,float scale){
  vec4 p0,p1;float c0,c1;
  return ia_is_empty(poly_solid(o,dir,e,cell,h,scale,p0,p1,c0,c1))?1.0:0.0;
}
#endif
